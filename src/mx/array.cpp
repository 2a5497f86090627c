/*
 * Holds each array as a backend tensor paired with an element type of its own, because the tensor
 * alone cannot tell unsigned 16, 32 and 64 bit integers from signed ones. Construction copies or
 * fills host memory into a tensor of the storage type. For arithmetic, compute() widens that
 * tensor to a type the values can be worked on in, and result() narrows the outcome back and
 * attaches the element type again. Readers either expose the stored bits in row-major order or
 * convert through compute(). Promotion rules choose the type in which two operands meet.
 */
#include "mx/array.h"

#include <complex>
#include <cstring>
#include <limits>
#include <sstream>
#include <thread>

#include "mx/allocator.h"
#include "mx/backend.h"
#include "mx/tiles.h"
#include "mx/transforms.h"
#include "platform/cpu_count.h"

namespace mx {

// The shape is read from the member t, since the parameter has already been moved from. Members
// initialise in declaration order, so t has to stay declared ahead of shape.
ArrayImpl::ArrayImpl(at::Tensor tensor, Dtype type, bool weak_scalar)
    : t(std::move(tensor)), dtype(type), shape(detail::to_shape(t.sizes())), weak(weak_scalar) {}

// ---- element types ----

size_t size_of(Dtype t) {
  // There is no default label, so a compiler can warn when a new element type is left out; a value
  // outside the enum falls through to 0.
  switch (t) {
    case Dtype::bool_:
    case Dtype::uint8:
    case Dtype::int8:
      return 1;
    case Dtype::uint16:
    case Dtype::int16:
    case Dtype::float16:
    case Dtype::bfloat16:
      return 2;
    case Dtype::uint32:
    case Dtype::int32:
    case Dtype::float32:
      return 4;
    case Dtype::uint64:
    case Dtype::int64:
    case Dtype::float64:
    case Dtype::complex64:
      return 8;
  }
  return 0;
}

bool is_floating_point(Dtype t) {
  return t == float16 || t == bfloat16 || t == float32 || t == float64;
}

// Everything that is neither floating nor complex counts, so bool_ is integral here.
bool is_integral(Dtype t) { return !is_floating_point(t) && t != complex64; }

std::string_view dtype_name(Dtype t) {
  switch (t) {
    case Dtype::bool_: return "bool";
    case Dtype::uint8: return "uint8";
    case Dtype::uint16: return "uint16";
    case Dtype::uint32: return "uint32";
    case Dtype::uint64: return "uint64";
    case Dtype::int8: return "int8";
    case Dtype::int16: return "int16";
    case Dtype::int32: return "int32";
    case Dtype::int64: return "int64";
    case Dtype::float16: return "float16";
    case Dtype::bfloat16: return "bfloat16";
    case Dtype::float32: return "float32";
    case Dtype::float64: return "float64";
    case Dtype::complex64: return "complex64";
  }
  return "unknown";
}

// An empty shape gives 1, the count of a 0-d array, and a zero dimension gives 0.
int64_t count_of(const Shape& shape) {
  int64_t n = 1;
  for (int64_t d : shape) {
    if (d < 0) throw error("negative dimension in shape " + shape_string(shape));
    // Dividing the limit tests the product before it is formed, as signed overflow would be
    // undefined. With n = 2^40 and d = 2^40 the limit is 2^23 - 1, so it throws. The test on d
    // keeps a zero dimension from dividing by zero.
    if (d != 0 && n > std::numeric_limits<int64_t>::max() / d)
      throw error("element count of shape " + shape_string(shape) + " overflows");
    n *= d;
  }
  return n;
}

std::string shape_string(const Shape& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

namespace detail {

namespace {

// Drops every warning: nothing of the backend may reach stderr.
class SilentWarnings : public c10::WarningHandler {
 public:
  void process(const c10::SourceLocation&, const std::string&, const bool) override {}
};

// uint8 is absent because the backend has a byte type for it; these three are stored in signed
// types.
bool is_unsigned_wide(Dtype t) { return t == uint16 || t == uint32 || t == uint64; }
bool is_signed_int(Dtype t) { return t == int8 || t == int16 || t == int32 || t == int64; }

}  // namespace

// Safe to call repeatedly and from several threads: the first caller does the setup while the
// others wait for it to finish.
void ensure_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The backend keeps only the pointer, so the handler must outlive this call; hence static.
    static SilentWarnings silent;
    c10::Warning::set_warning_handler(&silent);
    at::set_num_threads(vora::usableCpuCount());
    use_single_threaded_blas();
    install_allocator();
  });
}

// Unsigned types wider than a byte borrow the signed type of the same width and keep their bits:
// uint16 65535 is held as the short -1. A tensor of this type therefore means nothing without its
// Dtype.
c10::ScalarType storage_type(Dtype t) {
  switch (t) {
    case Dtype::bool_: return at::kBool;
    case Dtype::uint8: return at::kByte;
    case Dtype::uint16: return at::kShort;
    case Dtype::uint32: return at::kInt;
    case Dtype::uint64: return at::kLong;
    case Dtype::int8: return at::kChar;
    case Dtype::int16: return at::kShort;
    case Dtype::int32: return at::kInt;
    case Dtype::int64: return at::kLong;
    case Dtype::float16: return at::kHalf;
    case Dtype::bfloat16: return at::kBFloat16;
    case Dtype::float32: return at::kFloat;
    case Dtype::float64: return at::kDouble;
    case Dtype::complex64: return at::kComplexFloat;
  }
  return at::kFloat;
}

// The type arithmetic runs in: half-width floats widen to float32, and the borrowed unsigned types
// widen to int64, where every uint16 and uint32 value fits.
c10::ScalarType compute_type(Dtype t) {
  if (t == float16 || t == bfloat16) return at::kFloat;
  if (is_unsigned_wide(t)) return at::kLong;
  return storage_type(t);
}

// Not a full inverse of storage_type: kShort, kInt and kLong come back as the signed types. Code
// that holds unsigned data has to carry its Dtype along instead of asking here.
Dtype dtype_of(c10::ScalarType s) {
  switch (s) {
    case at::kBool: return bool_;
    case at::kByte: return uint8;
    case at::kChar: return int8;
    case at::kShort: return int16;
    case at::kInt: return int32;
    case at::kLong: return int64;
    case at::kHalf: return float16;
    case at::kBFloat16: return bfloat16;
    case at::kFloat: return float32;
    case at::kDouble: return float64;
    case at::kComplexFloat: return complex64;
    default:
      throw error(std::string("unsupported backend element type ") + c10::toString(s));
  }
}

// The tests run from the most decisive type down: bool yields to anything, complex64 wins over the
// rest, and a float wins over an integer whatever their widths, so int64 with float16 gives
// float16.
Dtype promote(Dtype a, Dtype b) {
  if (a == b) return a;
  if (a == bool_) return b;
  if (b == bool_) return a;
  if (a == complex64 || b == complex64) return complex64;
  bool fa = is_floating_point(a), fb = is_floating_point(b);
  if (fa && fb) {
    if (a == float64 || b == float64) return float64;
    if (a == float32 || b == float32) return float32;
    return float32;  // float16 with bfloat16
  }
  if (fa) return a;
  if (fb) return b;
  // Both integers.
  size_t sa = size_of(a), sb = size_of(b);
  // With equal signedness the wider type holds both ranges.
  if (is_signed_int(a) == is_signed_int(b)) return sa >= sb ? a : b;
  Dtype s = is_signed_int(a) ? a : b;
  Dtype u = is_signed_int(a) ? b : a;
  // A strictly wider signed type already covers the unsigned range: int32 with uint16 stays int32.
  if (size_of(s) > size_of(u)) return s;
  // Here the signed type is no wider than the unsigned one, so the result is the next signed width
  // above the unsigned type: uint8 with int8 gives int16, uint32 with int16 gives int64.
  switch (u) {
    case Dtype::uint8: return int16;
    case Dtype::uint16: return int32;
    case Dtype::uint32: return int64;
    default: return float32;  // uint64 with a signed type has no integer home
  }
}

// A weak scalar does not widen the other operand: a float16 array with a weak float stays float16,
// while an int32 array becomes float32 so that the fraction survives. When both or neither are
// weak, the plain type rules apply.
Dtype promote(const array& a, const array& b) {
  const bool wa = a.impl()->weak, wb = b.impl()->weak;
  if (wa && !wb) return is_floating_point(b.dtype()) || b.dtype() == complex64 ? b.dtype() : float32;
  if (wb && !wa) return is_floating_point(a.dtype()) || a.dtype() == complex64 ? a.dtype() : float32;
  return promote(a.dtype(), b.dtype());
}

// Returns the values of a in the compute type of target. Widening a borrowed signed type extends
// its sign, so the mask restores the unsigned value: uint16 65535 is stored as -1, widens to -1,
// and masked with 0xFFFF is 65535 again. uint32 needs int64 first, as its upper half does not fit
// in int32.
at::Tensor compute(const array& a, Dtype target) {
  at::Tensor t = T(a);
  switch (a.dtype()) {
    case Dtype::uint16: t = t.to(at::kInt).bitwise_and(0xFFFF); break;
    case Dtype::uint32: t = t.to(at::kLong).bitwise_and(int64_t{0xFFFFFFFF}); break;
    default: break;
  }
  auto ct = compute_type(target);
  return t.scalar_type() == ct ? t : t.to(ct);
}

// Counterpart of compute(): narrows to the storage type of `type`, or keeps the tensor as it is
// when it already matches. For uint16, an int64 65535 becomes the short -1, which compute() reads
// back as 65535.
array result(const at::Tensor& t, Dtype type) {
  auto st = storage_type(type);
  if (t.scalar_type() == st) return wrap(t, type);
  return wrap(t.to(st), type);
}

// Converts and checks nothing: the tensor must already be in storage_type(type), otherwise later
// reads take its elements at the wrong width or meaning.
array wrap(at::Tensor t, Dtype type) {
  return array(std::make_shared<ArrayImpl>(std::move(t), type));
}

// For a 3-d array -1 becomes 2, and -4 or 3 fails. A 0-d array has no valid axis.
int normalize_axis(int axis, int ndim, const char* op) {
  int a = axis < 0 ? axis + ndim : axis;
  if (a < 0 || a >= ndim)
    fail(op, "axis " + std::to_string(axis) + " out of range for " + std::to_string(ndim) + "-d array");
  return a;
}

// Repeats are looked for after normalising, so that 2 and -1 collide on a 3-d array. The caller's
// order is kept.
std::vector<int64_t> normalize_axes(const std::vector<int>& axes, int ndim, const char* op) {
  std::vector<int64_t> out;
  for (int ax : axes) {
    int64_t a = normalize_axis(ax, ndim, op);
    for (int64_t b : out)
      if (a == b) fail(op, "repeated axis " + std::to_string(ax));
    out.push_back(a);
  }
  return out;
}

Shape to_shape(c10::IntArrayRef sizes) { return Shape(sizes.begin(), sizes.end()); }

void fail(const std::string& op, const std::string& what) { throw error(op + ": " + what); }

std::string one_line(const std::string& text) {
  // Without a newline, find gives npos and substr takes the whole text. "bad size.\r\nmore"
  // becomes "bad size".
  std::string s = text.substr(0, text.find('\n'));
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r' || s.back() == '.')) s.pop_back();
  return s;
}

std::string shapes_of(std::initializer_list<const array*> arrays) {
  std::string s;
  for (const array* a : arrays) {
    if (!s.empty()) s += " and ";
    s += shape_string(a->shape());
  }
  return s.empty() ? "no operands" : "shapes " + s;
}

}  // namespace detail

using detail::guarded;

// ---- construction ----

array::array(std::shared_ptr<ArrayImpl> impl) : impl_(std::move(impl)) {}

// The only constructor here that marks its scalar weak, so that a plain float mixed into an
// expression leaves a float16 array in float16.
array::array(float value)
    : impl_(guarded("array", {}, [&] {
        return std::make_shared<ArrayImpl>(at::scalar_tensor(value, at::kFloat), float32,
                                           true);
      })) {}

array::array(double value, Dtype dtype)
    : impl_(guarded("array", {}, [&] {
        auto t = at::scalar_tensor(value, at::kDouble);
        return detail::result(t, dtype).impl();
      })) {}

// Goes through int64 and is then narrowed, so -1 as uint16 is stored as the short -1 and reads as
// 65535.
array::array(int value, Dtype dtype)
    : impl_(guarded("array", {}, [&] {
        auto t = at::scalar_tensor(static_cast<int64_t>(value), at::kLong);
        return detail::result(t, dtype).impl();
      })) {}

array::array(bool value)
    : impl_(guarded("array", {}, [&] {
        return std::make_shared<ArrayImpl>(at::scalar_tensor(value, at::kBool), bool_);
      })) {}

array::array(const void* data, Shape shape, Dtype dtype)
    : impl_(guarded("array", {}, [&] {
        // Counting first rejects a bad shape before anything is allocated or read.
        int64_t n = count_of(shape);
        auto t = at::empty(detail::dims(shape), at::TensorOptions().dtype(detail::storage_type(dtype)));
        // An empty array never touches `data`, which may then be null. The byte count uses the
        // element type's size, which equals that of its storage type.
        if (n > 0) std::memcpy(t.data_ptr(), data, static_cast<size_t>(n) * size_of(dtype));
        return std::make_shared<ArrayImpl>(std::move(t), dtype);
      })) {}

array make_array(Shape shape, Dtype dtype, const std::function<void(void* data)>& fill) {
  auto t = guarded("make_array", {}, [&] {
    count_of(shape);  // rejects negative and overflowing shapes with their own text
    return at::empty(detail::dims(shape), at::TensorOptions().dtype(detail::storage_type(dtype)));
  });
  // Outside the guard: the filler's own exceptions reach the caller as they are.
  fill(t.numel() > 0 ? t.data_ptr() : nullptr);
  return array(std::make_shared<ArrayImpl>(std::move(t), dtype));
}

namespace {
// The pointer constructor trusts the shape for how much it reads, so the number of values is
// checked here first. V is not compared with dtype; callers must pair them themselves.
template <typename V>
std::shared_ptr<ArrayImpl> from_vector(const V* data, size_t count, const Shape& shape, Dtype dtype) {
  int64_t n = count_of(shape);
  if (static_cast<size_t>(n) != count)
    throw error("array: " + std::to_string(count) + " values do not fill shape " + shape_string(shape));
  return array(static_cast<const void*>(data), shape, dtype).impl();
}
}  // namespace

array::array(const std::vector<float>& data, Shape shape)
    : impl_(from_vector(data.data(), data.size(), shape, float32)) {}
array::array(const std::vector<int32_t>& data, Shape shape)
    : impl_(from_vector(data.data(), data.size(), shape, int32)) {}
array::array(std::initializer_list<float> data, Shape shape)
    : impl_(from_vector(data.begin(), data.size(), shape, float32)) {}
array::array(std::initializer_list<float> data)
    : impl_(from_vector(data.begin(), data.size(), Shape{static_cast<int64_t>(data.size())}, float32)) {}

// ---- properties ----

const Shape& array::shape() const { return impl_->shape; }
int64_t array::shape(int axis) const {
  int a = axis < 0 ? axis + ndim() : axis;
  if (a < 0 || a >= ndim())
    throw error("shape: axis " + std::to_string(axis) + " out of range for shape " + shape_string(shape()));
  return impl_->shape[a];
}
int array::ndim() const { return static_cast<int>(impl_->shape.size()); }
// Recomputed from the shape on each call; a 0-d array has size 1.
int64_t array::size() const { return count_of(impl_->shape); }
size_t array::nbytes() const { return static_cast<size_t>(size()) * itemsize(); }
Dtype array::dtype() const { return impl_->dtype; }
size_t array::itemsize() const { return size_of(impl_->dtype); }

namespace {

// A contiguous tensor is returned directly. Otherwise, as after a transpose, one row-major copy is
// made on first use and kept in the impl, so later reads give the same pointer; call_once lets
// concurrent readers share that copy. The reference lives as long as the impl.
const at::Tensor& row_major(const ArrayImpl& impl) {
  if (impl.t.is_contiguous()) return impl.t;
  std::call_once(impl.contiguous_once, [&] {
    // data() comes here outside guarded, so the backend is set up before the copy allocates.
    detail::ensure_init();
    c10::InferenceMode inference;
    impl.contiguous = impl.t.contiguous();
  });
  return impl.contiguous;
}

// Declared without a body, so a T with no specialisation below does not link.
template <typename T>
bool matches(Dtype d);
template <> bool matches<float>(Dtype d) { return d == float32; }
template <> bool matches<double>(Dtype d) { return d == float64; }
// Half-width floats have no C++ type here and are read as raw 16-bit patterns.
template <> bool matches<uint16_t>(Dtype d) { return d == float16 || d == bfloat16 || d == uint16; }
template <> bool matches<int16_t>(Dtype d) { return d == int16; }
template <> bool matches<int32_t>(Dtype d) { return d == int32; }
template <> bool matches<uint32_t>(Dtype d) { return d == uint32; }
template <> bool matches<int64_t>(Dtype d) { return d == int64; }
template <> bool matches<uint64_t>(Dtype d) { return d == uint64; }
template <> bool matches<int8_t>(Dtype d) { return d == int8; }
template <> bool matches<uint8_t>(Dtype d) { return d == uint8 || d == bool_; }
template <> bool matches<bool>(Dtype d) { return d == bool_; }
template <> bool matches<std::complex<float>>(Dtype d) { return d == complex64; }

}  // namespace

template <typename T>
const T* array::data() const {
  if (!matches<T>(dtype()))
    throw error(std::string("data: element type is ") + std::string(dtype_name(dtype())));
  // The untyped pointer is cast because a typed one would be checked against the storage type,
  // which for uint32 is the signed int.
  return static_cast<const T*>(row_major(*impl_).data_ptr());
}

// The template's body is visible only in this source, so a T must be listed here for other sources
// to link against it.
template const float* array::data<float>() const;
template const double* array::data<double>() const;
template const uint16_t* array::data<uint16_t>() const;
template const int16_t* array::data<int16_t>() const;
template const int32_t* array::data<int32_t>() const;
template const uint32_t* array::data<uint32_t>() const;
template const int64_t* array::data<int64_t>() const;
template const uint64_t* array::data<uint64_t>() const;
template const int8_t* array::data<int8_t>() const;
template const uint8_t* array::data<uint8_t>() const;
template const bool* array::data<bool>() const;
template const std::complex<float>* array::data<std::complex<float>>() const;

template <typename T>
T array::item() const {
  return guarded("item", {this}, [&]() -> T {
    if (size() != 1) detail::fail("item", "array of shape " + shape_string(shape()) + " is not one element");
    if (dtype() == complex64) detail::fail("item", "complex64 has no real item");
    // Read as the int64 it is stored in and cast back to unsigned: a stored -1 becomes 2^64 - 1
    // before converting to T.
    if (dtype() == uint64)
      return static_cast<T>(static_cast<uint64_t>(detail::T(*this).reshape({}).item<int64_t>()));
    if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
      return static_cast<T>(detail::compute(*this, float64).reshape({}).item<double>());
    } else if constexpr (std::is_same_v<T, bool>) {
      // Any non-zero value is true, including 0.5, which a cast through an integer would lose.
      return detail::compute(*this, float64).reshape({}).item<double>() != 0.0;
    } else {
      // The cast drops the fraction: 2.7 gives 2 and -2.7 gives -2.
      if (is_floating_point(dtype()))
        return static_cast<T>(detail::compute(*this, float64).reshape({}).item<double>());
      // Integers stay in int64 because a double cannot hold all of them exactly; 2^53 + 1 would
      // come back as 2^53.
      return static_cast<T>(detail::compute(*this, int64).reshape({}).item<int64_t>());
    }
  });
}

template float array::item<float>() const;
template double array::item<double>() const;
template int32_t array::item<int32_t>() const;
template int64_t array::item<int64_t>() const;
template bool array::item<bool>() const;

std::vector<float> array::to_float_vector() const {
  return guarded("to_float_vector", {this}, [&] {
    if (dtype() == complex64) detail::fail("to_float_vector", "complex64 has no float32 values");
    // Conversion may keep the strides of a transposed view, so the row-major order is made
    // explicit before the flat copy.
    auto t = detail::compute(*this, float32).contiguous();
    std::vector<float> out(static_cast<size_t>(t.numel()));
    if (!out.empty()) std::memcpy(out.data(), t.data_ptr<float>(), out.size() * sizeof(float));
    return out;
  });
}

// Copies stored bits, so float16 takes two bytes per element; `dst` must have room for nbytes().
// Strided arrays go through the row-major copy that data() also uses.
void array::copy_to(void* dst) const {
  guarded("copy_to", {this}, [&] {
    size_t n = nbytes();
    if (n > 0) std::memcpy(dst, row_major(*impl_).data_ptr(), n);
  });
}

// ---- synchronisation ----

void eval(const std::vector<array>&) {}
void eval(const array&) {}
void async_eval(const std::vector<array>&) {}
// Hands the function back unchanged, so each call runs its operations directly.
CompiledFunction compile(CompiledFunction fn) { return fn; }
void init() { detail::ensure_init(); }

}  // namespace mx
