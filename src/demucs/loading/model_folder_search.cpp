/*
 * Finds the folder that holds a model's weights and configuration, looking at local folders first
 * and downloading only when none qualifies. resolveModelDirectory walks the ordered list from
 * candidateDirectories, returns the first folder that passes hasRequiredModelFiles, and otherwise
 * reduces the repository setting to its short form and hands it to downloadModelDirectoryFromHub.
 * The download runs through runBlocking on a thread of its own, whose outcome returns through a
 * shared box and a semaphore. Environment variables and the current folder are read anew on each
 * search, so a changed setting takes effect at the next call.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>
#include <variant>

#include "demucs/api/demucs_error.h"
#include "demucs/loading/model_loader.h"
#include "platform/hub/hub_client.h"
#include "platform/hub/web_address.h"

namespace demucs {
namespace fs = std::filesystem;

namespace {

// Unset and empty are treated alike. The value is copied because the pointer from getenv may stop
// being valid once the environment changes.
std::optional<std::string> nonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<fs::path> homeFolder() {
  if (auto home = nonEmptyEnv("HOME")) return fs::path(*home);
  // Without a usable HOME, the home folder comes from the user database entry of the process's
  // real user ID.
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return fs::path(entry->pw_dir);
  }
  return std::nullopt;
}

// The platform's per-user data folder: $XDG_DATA_HOME when absolute, else ~/.local/share.
std::optional<fs::path> userDataFolder() {
  if (auto data = nonEmptyEnv("XDG_DATA_HOME"); data && fs::path(*data).is_absolute()) {
    return fs::path(*data);
  }
  if (auto home = homeFolder()) return *home / ".local" / "share";
  return std::nullopt;
}

fs::path currentFolder() {
  std::error_code ec;
  // The error_code overload does not throw when the current folder cannot be determined, for
  // example because it was deleted; "." then stands in for it.
  fs::path cwd = fs::current_path(ec);
  return ec ? fs::path(".") : cwd;
}

// Length of the white space (ASCII and the Unicode spaces, line and paragraph separators) that
// starts `text` at `pos`, or 0.
std::size_t whiteSpaceAt(const std::string& text, std::size_t pos) {
  // Plain char may be signed, and a byte such as 0xC2 would then compare as negative and match
  // none of the constants below. `pos` must lie inside the text, because its byte is read before
  // any length check.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char c = byte(pos);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  const std::size_t left = text.size() - pos;
  // U+0085 and U+00A0, the two spaces whose UTF-8 form takes two bytes.
  if (c == 0xC2 && left >= 2 && (byte(pos + 1) == 0x85 || byte(pos + 1) == 0xA0)) return 2;
  if (left >= 3) {
    const unsigned b1 = byte(pos + 1), b2 = byte(pos + 2);
    if (c == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;                      // U+1680
    if (c == 0xE2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {
      return 3;  // U+2000 to U+200A, U+2028, U+2029, U+202F
    }
    if (c == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;                      // U+205F
    if (c == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;                      // U+3000
  }
  return 0;
}

std::string trimWhiteSpace(const std::string& text) {
  std::size_t first = 0;
  while (first < text.size()) {
    const std::size_t n = whiteSpaceAt(text, first);
    if (n == 0) break;
    first += n;
  }
  // Walk forward to find where trailing white space begins (UTF-8 cannot be walked backwards
  // as simply).
  std::size_t last = first;
  std::size_t pos = first;
  // `last` moves only past bytes that are not white space, so inner spaces stay and trailing ones
  // fall off. For "  a b ", `first` is 2, 'a' sets `last` to 3, 'b' sets it to 5 and the final
  // space leaves it there; the result is "a b". Stepping through a longer character byte by byte
  // does no harm, since the lead bytes tested for never occur as continuation bytes.
  while (pos < text.size()) {
    const std::size_t n = whiteSpaceAt(text, pos);
    if (n == 0) {
      ++pos;
      last = pos;
    } else {
      pos += n;
    }
  }
  return text.substr(first, last - first);
}

std::string trimSlashes(const std::string& text) {
  const auto first = text.find_first_not_of('/');
  // Text made only of slashes, or empty text, gives an empty string.
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of('/');
  return text.substr(first, last - first + 1);
}

std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Carries the download's outcome from its thread to the waiting one; written once, read once,
// each under the lock.
struct BlockingResultBox {
  std::mutex lock;
  // Stays empty until an outcome is stored; runBlocking takes an empty box to mean that the thread
  // never ran.
  std::optional<std::variant<fs::path, std::exception_ptr>> result;
};

}  // namespace

// The order is the priority, since the first complete folder wins. Duplicates are kept, so a
// folder reachable by two routes is tested twice and also appears twice in the error text.
std::vector<fs::path> ModelLoader::candidateDirectories(const std::string& modelName,
                                                        const std::optional<fs::path>& preferred) {
  std::vector<fs::path> candidates;
  if (preferred) {
    candidates.push_back(*preferred / modelName);
    candidates.push_back(*preferred);
  }
  const fs::path cwd = currentFolder();
  if (auto dir = nonEmptyEnv("DEMUCS_MLX_SORVEN_MODEL_DIR")) {
    const fs::path base = fs::path(*dir).is_absolute() ? fs::path(*dir) : cwd / *dir;
    candidates.push_back(base / modelName);
    candidates.push_back(base);
  }
  if (auto data = userDataFolder()) {
    candidates.push_back(*data / "demucs-mlx-sorven-models" / modelName);
  }
  // Without any home folder the current one stands in, as it would for a relative "~".
  candidates.push_back(homeFolder().value_or(cwd) / ".cache/demucs-mlx-sorven-models" / modelName);
  candidates.push_back(cwd / ".scratch/models" / modelName);
  candidates.push_back(cwd / "Models" / modelName);
  candidates.push_back(cwd / modelName);
  return candidates;
}

bool ModelLoader::hasRequiredModelFiles(const fs::path& folder, const std::string& modelName) {
  // The error_code overloads turn a failed lookup, such as a folder that may not be entered, into
  // "not there", so the search goes on to the next candidate instead of throwing.
  std::error_code ec;
  return fs::exists(folder / (modelName + ".safetensors"), ec) &&
         fs::exists(folder / (modelName + "_config.json"), ec);
}

fs::path ModelLoader::resolveModelDirectory(const std::string& modelName,
                                            const std::optional<fs::path>& preferred) {
  // The list is kept in a variable because the error text below names the same folders that were
  // tried.
  const auto candidates = candidateDirectories(modelName, preferred);
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (fs::exists(candidate, ec) && hasRequiredModelFiles(candidate, modelName)) return candidate;
  }

  const std::string repoID =
      normalizeHubRepoID(nonEmptyEnv("DEMUCS_MLX_SORVEN_MODEL_REPO").value_or(defaultHubRepoID));
  std::string failure;
  // Whatever the download throws is reduced to text here, so callers of this method see one error
  // type that carries both the searched paths and the download's reason.
  try {
    return downloadModelDirectoryFromHub(modelName, repoID);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  std::string searched;
  for (const auto& candidate : candidates) {
    if (!searched.empty()) searched += ", ";
    searched += candidate.string();
  }
  throw DemucsError::unsupportedModelBackend(
      "Could not find model directory for " + modelName + ". Searched local paths: [" + searched +
      "]. " + "Also failed downloading from Hugging Face repo '" + repoID + "': " + failure);
}

std::string ModelLoader::normalizeHubRepoID(const std::string& text) {
  const std::string trimmed = trimWhiteSpace(text);
  // The scheme is matched in lower case only, while the host is compared without regard to case.
  if (trimmed.starts_with("https://") || trimmed.starts_with("http://")) {
    if (auto address = vora::hub::parseWebAddress(trimmed);
        address && lowerAscii(address->host).find(hubHostName) != std::string::npos) {
      std::vector<std::string> pieces;
      std::size_t start = 0;
      // Empty pieces are dropped, so double or trailing slashes in the path do not shift the owner
      // and name.
      while (start <= address->path.size()) {
        const auto slash = address->path.find('/', start);
        const auto end = slash == std::string::npos ? address->path.size() : slash;
        if (end > start) pieces.push_back(address->path.substr(start, end - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
      }
      // A path /models/owner/name/tree/main gives "owner/name", as does /owner/name/tree/main
      // through the next line. More than two pieces are required here, so /models/name is read as
      // owner "models".
      if (pieces.size() > 2 && pieces[0] == "models") return pieces[1] + "/" + pieces[2];
      if (pieces.size() >= 2) return pieces[0] + "/" + pieces[1];
    }
  }
  // Reached by plain text, by addresses that do not parse or belong to another host, and by hub
  // addresses with fewer than two path pieces; apart from the outer slashes, these come back as
  // given.
  return trimSlashes(trimmed);
}

fs::path ModelLoader::downloadModelDirectoryFromHub(const std::string& modelName,
                                                    const std::string& repoID) {
  // The lambda holds references to this call's arguments. That works because runBlocking does not
  // return before the thread using them has finished.
  const fs::path folder = runBlocking([&] {
    const vora::hub::HubClient client;  // default endpoint, cache and offline mode
    return client.snapshot(repoID, "main",
                           {modelName + ".safetensors", modelName + "_config.json", "README.md"});
  });
  // A download that returns normally is not taken as proof that both files arrived, so they are
  // looked for at the top of the snapshot and then in the model's subfolder.
  if (hasRequiredModelFiles(folder, modelName)) return folder;
  if (hasRequiredModelFiles(folder / modelName, modelName)) return folder / modelName;
  throw DemucsError::unsupportedModelBackend("Downloaded repo '" + repoID +
                                             "' but missing required files '" + modelName +
                                             ".safetensors' and '" + modelName + "_config.json'.");
}

fs::path ModelLoader::runBlocking(const std::function<fs::path()>& operation) {
  // The box and the semaphore are shared pointers copied into the thread, so each side holds its
  // own reference to them.
  auto box = std::make_shared<BlockingResultBox>();
  auto done = std::make_shared<std::binary_semaphore>(0);
  std::thread task;
  try {
    task = std::thread([box, done, operation] {
      std::variant<fs::path, std::exception_ptr> outcome;
      // An exception that left the thread's function would end the process through std::terminate,
      // so it is stored and rethrown in the waiting thread.
      try {
        outcome = operation();
      } catch (...) {
        outcome = std::current_exception();
      }
      {
        std::lock_guard guard(box->lock);
        box->result = std::move(outcome);
      }
      // Must come after the box is filled: the waiter wakes on this and treats an empty box as a
      // failure.
      done->release();
    });
  } catch (const std::system_error&) {
    done->release();  // no thread: nothing will ever fill the box
  }
  done->acquire();
  // Needed even though the result is already there: destroying a joinable std::thread terminates
  // the process, and `operation` may refer to the caller's variables until the thread is over.
  // When no thread could be started, there is nothing to join.
  if (task.joinable()) task.join();

  std::lock_guard guard(box->lock);
  if (!box->result) {
    throw DemucsError::unsupportedModelBackend("Hub download failed before producing a result.");
  }
  // The stored exception is rethrown as the same object, so the caller can still catch it by its
  // original type.
  if (auto* error = std::get_if<std::exception_ptr>(&*box->result)) std::rethrow_exception(*error);
  return std::get<fs::path>(*box->result);
}

}  // namespace demucs
