// safetensors reading and writing. Every length, shape and offset of a file is checked before
// anything is allocated or read, so a hostile file yields an mx::error and nothing else.
#include "mx/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "mx/backend.h"
#include "platform/json_reading.h"

namespace mx {

namespace {

struct DtypeCode {
  Dtype dtype;
  const char* code;
};

// Both directions of the lookup read this one table, so a new dtype needs a row here to be written
// as well as read.
constexpr DtypeCode kCodes[] = {
    {bool_, "BOOL"}, {uint8, "U8"},     {uint16, "U16"},     {uint32, "U32"},  {uint64, "U64"},
    {int8, "I8"},    {int16, "I16"},    {int32, "I32"},      {int64, "I64"},   {float16, "F16"},
    {bfloat16, "BF16"}, {float32, "F32"}, {float64, "F64"}, {complex64, "C64"},
};

[[noreturn]] void bad(const std::string& what) { throw error("safetensors: " + what); }

// A header entry after parse_header has checked it. begin and end count from the start of the data
// section, not of the file, and end − begin equals the byte size that shape and dtype call for.
struct Entry {
  std::string name;
  Dtype dtype;
  Shape shape;
  uint64_t begin, end;
};

struct Header {
  std::vector<Entry> entries;
  MetadataMap metadata;
  uint64_t data_start;  // file offset of the data section
};

// Builds the value from the top byte down, so the result does not depend on the host's byte order.
// Bytes 10 01 00 … (hex) give v = 1 at i = 1, then (1 << 8) | 0x10 = 272.
uint64_t read_u64_le(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Checks the header length against the file size; returns it.
uint64_t checked_header_length(const unsigned char* first8, uint64_t file_size) {
  // This test must come first: with fewer than 8 bytes, file_size - 8 below would wrap to a huge
  // number and let almost any length through.
  if (file_size < 8) bad("file of " + std::to_string(file_size) + " bytes has no header length");
  uint64_t h = read_u64_le(first8);
  // Compares h with file_size - 8 instead of 8 + h with file_size, because 8 + h could wrap for an
  // h near the top of 64 bits.
  if (h == 0 || h > file_size - 8)
    bad("header length " + std::to_string(h) + " does not fit a file of " + std::to_string(file_size) + " bytes");
  return h;
}

// Turns the parsed header into checked entries. Needs h already accepted by checked_header_length,
// and text must hold h bytes. The first bad entry throws, so a caller gets either a full set of
// entries or none.
Header parse_header(const char* text, uint64_t h, uint64_t file_size) {
  SafetensorsHeader parsed;
  try {
    parsed = parse_safetensors_header(text, static_cast<size_t>(h));
  } catch (const safetensors_header_error& e) {
    bad(e.what());
  } catch (const nlohmann::json::exception& e) {
    bad(std::string("header is not valid JSON (") + e.what() + ")");
  }
  Header out;
  out.data_start = 8 + h;
  out.metadata = std::move(parsed.metadata);
  // Cannot wrap, since h is at most file_size - 8.
  const uint64_t data_size = file_size - out.data_start;
  for (SafetensorsEntry& p : parsed.entries) {
    const std::string& name = p.name;
    Entry e;
    e.name = name;
    if (!dtype_from_safetensors_code(p.dtype, e.dtype))
      bad("tensor " + name + " has unsupported dtype " + vora::excerpt(p.dtype));
    for (int64_t d : p.shape)
      if (d < 0) bad("tensor " + name + " has an invalid shape entry " + std::to_string(d));
    if (!p.shape_fits) bad("tensor " + name + " has an invalid shape " + p.shape_text);
    e.shape = std::move(p.shape);
    if (!p.offsets_fit) bad("tensor " + name + " has invalid data_offsets");
    // The casts keep the values because offsets_fit has ruled out negative offsets. The parser
    // also refuses an end below begin, so testing end alone against data_size bounds the whole
    // range, and end − begin cannot wrap.
    e.begin = static_cast<uint64_t>(p.begin);
    e.end = static_cast<uint64_t>(p.end);
    if (e.end > data_size)
      bad("tensor " + name + " data_offsets [" + std::to_string(e.begin) + ", " + std::to_string(e.end) +
          "] lie outside " + std::to_string(data_size) + " data bytes");
    int64_t count;
    try {
      count = count_of(e.shape);
    } catch (const error&) {
      bad("tensor " + name + " shape " + shape_string(e.shape) + " overflows");
    }
    const uint64_t item = size_of(e.dtype);
    // The division comes first so that the product on the next line cannot wrap and match by
    // accident. For F32 and shape [2, 3] the product is 6 · 4 = 24, so offsets [8, 32] pass and
    // [8, 30] are refused. A zero dimension needs begin == end.
    if (static_cast<uint64_t>(count) > std::numeric_limits<uint64_t>::max() / item ||
        static_cast<uint64_t>(count) * item != e.end - e.begin)
      bad("tensor " + name + " of shape " + shape_string(e.shape) + " and dtype " + p.dtype +
          " does not fill its " + std::to_string(e.end - e.begin) + " bytes");
    out.entries.push_back(std::move(e));
  }
  return out;
}

// The storage is uninitialised. Both loaders overwrite it with exactly end − begin bytes, which
// parse_header has matched to the shape and dtype.
at::Tensor empty_for(const Entry& e) {
  return at::empty(detail::dims(e.shape), at::TensorOptions().dtype(detail::storage_type(e.dtype)));
}

// Owns the descriptor for the length of a load. Copying is deleted because two copies would close
// the same descriptor.
class File {
 public:
  explicit File(const std::string& path) : path_(path) {
    // Non-blocking, so that a FIFO is refused below instead of waiting for a writer.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) bad("cannot open " + path + ": " + std::strerror(errno));
    struct stat st;
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) bad(path + " is not a regular file");
    size_ = static_cast<uint64_t>(st.st_size);
  }
  ~File() { ::close(fd_); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  uint64_t size() const { return size_; }

  // Fills dst completely or throws. pread carries its own offset, so calls share no file position.
  // One call may return fewer bytes than asked, hence the loop, and requests are capped at 1 GiB
  // each. A length of 0 never touches dst.
  void read_at(void* dst, uint64_t length, uint64_t offset) const {
    auto* p = static_cast<char*>(dst);
    while (length > 0) {
      size_t chunk = static_cast<size_t>(std::min<uint64_t>(length, 1u << 30));
      ssize_t got = ::pread(fd_, p, chunk, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) bad("cannot read " + path_ + ": " + std::strerror(errno));
      // A zero return means end of file, as when the file shrank after its size was taken. Without
      // this throw the loop would never finish.
      if (got == 0) bad(path_ + " ended early");
      p += got;
      length -= static_cast<uint64_t>(got);
      offset += static_cast<uint64_t>(got);
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

}  // namespace

std::string safetensors_dtype_code(Dtype t) {
  for (const auto& c : kCodes)
    if (c.dtype == t) return c.code;
  return "";
}

// Leaves out untouched when the code is unknown, so callers must test the result before using it.
bool dtype_from_safetensors_code(const std::string& code, Dtype& out) {
  for (const auto& c : kCodes) {
    if (code == c.code) {
      out = c.dtype;
      return true;
    }
  }
  return false;
}

SafetensorsFile load_safetensors(const std::string& path) {
  return detail::guarded("load_safetensors", {}, [&] {
    File f(path);
    unsigned char first[8] = {};
    // A shorter file skips the read and is refused by its size in checked_header_length, before
    // the header text is allocated.
    if (f.size() >= 8) f.read_at(first, 8, 0);
    uint64_t h = checked_header_length(first, f.size());
    std::string text(static_cast<size_t>(h), '\0');
    f.read_at(text.data(), h, 8);
    Header header = parse_header(text.data(), h, f.size());
    SafetensorsFile out;
    out.metadata = std::move(header.metadata);
    for (const auto& e : header.entries) {
      auto t = empty_for(e);
      // Entry offsets are relative, so data_start is added. With h = 120 the data starts at 128,
      // and an entry [16, 40] reads 24 bytes at file offset 144.
      f.read_at(t.data_ptr(), e.end - e.begin, header.data_start + e.begin);
      out.arrays.insert_or_assign(e.name, detail::wrap(std::move(t), e.dtype));
    }
    return out;
  });
}

// Takes the same path as the file loader, with memcpy for the reads. Tensor data is copied, so the
// arrays do not point into bytes.
SafetensorsFile load_safetensors_from_memory(const void* bytes, size_t size) {
  return detail::guarded("load_safetensors", {}, [&] {
    const auto* p = static_cast<const unsigned char*>(bytes);
    unsigned char first[8] = {};
    if (size >= 8) std::memcpy(first, p, 8);
    uint64_t h = checked_header_length(first, size);
    Header header = parse_header(reinterpret_cast<const char*>(p + 8), h, size);
    SafetensorsFile out;
    out.metadata = std::move(header.metadata);
    for (const auto& e : header.entries) {
      auto t = empty_for(e);
      // Empty tensors are skipped because their data pointer may be null, which memcpy does not
      // allow even for length 0.
      if (e.end > e.begin) std::memcpy(t.data_ptr(), p + header.data_start + e.begin, e.end - e.begin);
      out.arrays.insert_or_assign(e.name, detail::wrap(std::move(t), e.dtype));
    }
    return out;
  });
}

std::string save_safetensors_to_memory(const ArrayMap& arrays, const MetadataMap& metadata) {
  // The unordered map has no stable order. Sorting by name makes the output repeatable, and both
  // loops below walk this same map, so the data follows the order in which offsets were given out.
  // The pointers refer into arrays.
  std::map<std::string, const array*> sorted;
  for (const auto& [name, a] : arrays) {
    if (name == "__metadata__") bad("a tensor cannot be named __metadata__");
    sorted[name] = &a;
  }
  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  if (!metadata.empty()) {
    std::map<std::string, std::string> m(metadata.begin(), metadata.end());
    header["__metadata__"] = m;
  }
  uint64_t offset = 0;
  // Ranges are packed without gaps: arrays of 24 and 8 bytes get [0, 24] and [24, 32].
  for (const auto& [name, a] : sorted) {
    nlohmann::ordered_json entry;
    entry["dtype"] = safetensors_dtype_code(a->dtype());
    entry["shape"] = a->shape();
    entry["data_offsets"] = {offset, offset + a->nbytes()};
    header[name] = entry;
    offset += a->nbytes();
  }
  // Trailing spaces are legal JSON and make the data start on a multiple of 8. A 61-byte text
  // grows to 64, so the data begins at byte 72.
  std::string text = header.dump();
  while ((8 + text.size()) % 8 != 0) text += ' ';
  std::string out(8 + text.size() + offset, '\0');
  // Taken after the padding, since a reader finds the data at 8 plus this length.
  uint64_t h = text.size();
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((h >> (8 * i)) & 0xFF);
  std::memcpy(out.data() + 8, text.data(), text.size());
  char* data = out.data() + 8 + text.size();
  for (const auto& [name, a] : sorted) {
    a->copy_to(data);
    data += a->nbytes();
  }
  return out;
}

void save_safetensors(const std::string& path, const ArrayMap& arrays, const MetadataMap& metadata) {
  // Serialising comes before the open, so an array that cannot be serialised throws before O_TRUNC
  // empties an existing file.
  std::string bytes = save_safetensors_to_memory(arrays, metadata);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) bad("cannot create " + path + ": " + std::strerror(errno));
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      bad("cannot write " + path + ": " + std::strerror(err));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) bad("cannot write " + path + ": " + std::strerror(errno));
}

}  // namespace mx
