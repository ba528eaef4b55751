#include "session/loaded_adapter.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "util/diag.h"

namespace qm::session {

namespace fs = std::filesystem;

namespace {

// Maps made here for the opening handshake and the release: no source text.
qm::json::JsonMap handshakeMap(const char* functionName, const char* index, const char* url) {
  qm::json::JsonMap map = qm::json::JsonMap::create();
  if (!map) return map;
  map.set("functionname", functionName);
  if (url != nullptr) map.set("url", url);
  map.set("AdapterJsonKeyCheck", "true");
  map.set("QuillmarkFunctionIndex", index);
  return map;
}

// JSON text of a map for the string entry point. Its reader undoes \" \r \n \t and a few \u
// escapes; a backslash is written doubled so that the text stays well formed.
std::string jsonText(const QuillmarkJsonMap* map) {
  auto quoted = [](const char* text) {
    std::string out = "\"";
    for (const char* p = text; *p != '\0'; ++p) {
      unsigned char c = static_cast<unsigned char>(*p);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20) {
            static const char kHex[] = "0123456789abcdef";
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    return out + "\"";
  };
  std::string text = "{";
  for (int i = 0; i < map->count && i < qm::json::kCapacity; ++i) {
    const QuillmarkJsonEntry& entry = map->entries[i];
    if (entry.key == nullptr || entry.value == nullptr) continue;
    if (text.size() > 1) text += ",";
    text += quoted(entry.key) + ":" + quoted(entry.value);
  }
  return text + "}";
}

}  // namespace

LoadedAdapter::LoadedAdapter(LoadedAdapter&& other) noexcept
    : library_(std::exchange(other.library_, std::nullopt)),
      loadedPath_(std::exchange(other.loadedPath_, {})),
      copyPath_(std::exchange(other.copyPath_, {})),
      callMethod_(std::exchange(other.callMethod_, nullptr)),
      callJsonMapMethod_(std::exchange(other.callJsonMapMethod_, nullptr)) {}

LoadedAdapter& LoadedAdapter::operator=(LoadedAdapter&& other) noexcept {
  if (this != &other) {
    closeLibrary(nullptr);
    deleteCopy();
    library_ = std::exchange(other.library_, std::nullopt);
    loadedPath_ = std::exchange(other.loadedPath_, {});
    copyPath_ = std::exchange(other.copyPath_, {});
    callMethod_ = std::exchange(other.callMethod_, nullptr);
    callJsonMapMethod_ = std::exchange(other.callJsonMapMethod_, nullptr);
  }
  return *this;
}

LoadedAdapter::~LoadedAdapter() {
  closeLibrary(nullptr);
  deleteCopy();
}

bool LoadedAdapter::copy(const std::string& installed, const std::string& copy) {
  if (copy.empty()) return false;
  std::error_code ec;
  if (!fs::copy_file(installed, copy, fs::copy_options::none, ec) || ec) {
    // A copy cut short (a full disk) must not stay: it would block this slot's later copies. A
    // file that was there before is not ours to remove.
    if (ec && ec != std::errc::file_exists) {
      std::error_code ignored;
      fs::remove(copy, ignored);
    }
    return false;
  }
  copyPath_ = copy;
  return true;
}

bool LoadedAdapter::loadCopy(std::string* error) {
  return !copyPath_.empty() && load(copyPath_, error);
}

bool LoadedAdapter::loadInstalled(const std::string& installed, std::string* error) {
  return load(installed, error);
}

bool LoadedAdapter::load(const std::string& path, std::string* error) {
  closeLibrary(nullptr);
  library_ = platform::DynamicLibrary::open(path, error);
  if (library_) loadedPath_ = path;
  return library_.has_value();
}

void LoadedAdapter::dropUnloadedCopy() {
  if (!isCopy()) deleteCopy();
}

bool LoadedAdapter::bind() {
  if (!library_) return false;
  callMethod_ = library_->function<CallMethodFn>("callMethod");
  callJsonMapMethod_ = library_->function<CallJsonMapMethodFn>("callJsonMapMethod");
  return bound();
}

const char* LoadedAdapter::call(const QuillmarkJsonMap* map, const char* functionName) {
  if (callJsonMapMethod_ != nullptr) return callJsonMapMethod_(map, functionName);
  if (callMethod_ == nullptr) return nullptr;
  if (map == nullptr) return callMethod_(nullptr);
  if (map->sourceText != nullptr) return callMethod_(map->sourceText);
  // Maps built here have no source text; the string entry point gets them as JSON text.
  const std::string text = jsonText(map);
  return callMethod_(text.c_str());
}

std::string LoadedAdapter::unlock(const std::string& origin) {
  qm::json::JsonMap map = handshakeMap("Quillmark_Unlock", "-2", origin.c_str());
  const char* result = call(map.get(), "Quillmark_Unlock");
  return result ? result : "";
}

std::string LoadedAdapter::version(std::size_t maxLength) {
  qm::json::JsonMap map = handshakeMap("Quillmark_GetVersion", "-1", nullptr);
  const char* result = call(map.get(), "Quillmark_GetVersion");
  std::string text = result ? result : "";
  if (text.size() > maxLength) text.resize(maxLength);
  return text;
}

void LoadedAdapter::release() {
  {
    qm::json::JsonMap map = handshakeMap("Quillmark_Release", "-3", nullptr);
    call(map.get(), "Quillmark_Release");
  }
  callMethod_ = nullptr;
  callJsonMapMethod_ = nullptr;

  const bool wasCopy = isCopy();
  bool freed = true;
  if (library_) {
    std::string error;
    freed = closeLibrary(&error);
    if (!freed) diag::warning("Free library error code: ", error);
  } else {
    diag::warning("FreeLibrary: ", "NULL");
  }
  if (diag::enabled()) {
    if (freed) {
      diag::normal("Release adapter state: ", "Success");
    } else {
      diag::warning("Release adapter state: ", "Fail");
    }
  }

  // Only the session copy goes; the installed library stays.
  const bool deleted = deleteCopy();
  if (wasCopy && diag::enabled()) {
    if (deleted) {
      diag::normal("Delete adapter state: ", "Success");
    } else {
      diag::warning("Delete adapter state: ", "Fail");
    }
  }
}

bool LoadedAdapter::closeLibrary(std::string* error) {
  callMethod_ = nullptr;
  callJsonMapMethod_ = nullptr;
  loadedPath_.clear();
  if (!library_) return true;
  const bool closed = library_->close(error);
  library_.reset();
  return closed;
}

bool LoadedAdapter::deleteCopy() {
  if (copyPath_.empty()) return true;
  std::error_code ec;
  const bool deleted = fs::remove(copyPath_, ec) && !ec;
  // A copy that stays is left to the sweep of the session area at the end of the run.
  copyPath_.clear();
  return deleted;
}

}  // namespace qm::session
