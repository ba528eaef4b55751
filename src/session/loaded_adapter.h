// A session's adapter library: its private copy (or, as a fall-back, the installed file), loaded
// and bound. Whatever part of it exists cleans itself up: the destructor closes the library and
// deletes the copy, so a half-opened session leaves nothing behind.
#pragma once

#include <optional>
#include <string>

#include "platform/dynlib.h"
#include "util/json_map.h"

namespace qm::session {

// Adapter library exports.
using CallMethodFn = const char* (*)(const char* jsonText);
using CallJsonMapMethodFn = const char* (*)(const QuillmarkJsonMap* map, const char* functionName);

class LoadedAdapter {
 public:
  LoadedAdapter() = default;
  LoadedAdapter(LoadedAdapter&& other) noexcept;
  LoadedAdapter& operator=(LoadedAdapter&& other) noexcept;
  LoadedAdapter(const LoadedAdapter&) = delete;
  LoadedAdapter& operator=(const LoadedAdapter&) = delete;
  ~LoadedAdapter();

  // Copies `installed` to `copy` (an existing file there is kept and the copy fails); from then on
  // the copy is this object's to delete. False when `copy` is empty or the copy fails; a copy
  // that failed half way is removed.
  bool copy(const std::string& installed, const std::string& copy);
  // Loads the copy made by copy(); false (the loader's text in `error`) when it will not load.
  bool loadCopy(std::string* error);
  // Loads the installed file; false (the loader's text in `error`) when it will not load.
  bool loadInstalled(const std::string& installed, std::string* error);
  // Deletes a copy that was made but not loaded (it would block the slot's later copies).
  void dropUnloadedCopy();

  // Binds the two entry points; false when the library exports neither.
  bool bind();
  bool hasStringEntry() const { return callMethod_ != nullptr; }
  bool hasMapEntry() const { return callJsonMapMethod_ != nullptr; }
  bool bound() const { return hasStringEntry() || hasMapEntry(); }

  // Calls the map entry point when bound, else the string entry point with the map's source text
  // (or the map as JSON text when it has none). nullptr when neither is bound. The text stays
  // owned by the library until its next call.
  const char* call(const QuillmarkJsonMap* map, const char* functionName);
  // "Quillmark_Unlock" for the page's origin: the adapter's answer ("0" unlocks).
  std::string unlock(const std::string& origin);
  // "Quillmark_GetVersion": the adapter's answer, at most `maxLength` characters.
  std::string version(std::size_t maxLength);

  // Calls "Quillmark_Release", closes the library and deletes the copy, logging each as the
  // session's release does. Afterwards the object is empty.
  void release();

  bool loaded() const { return library_.has_value(); }
  // The file the library was loaded from; empty while nothing is loaded.
  const std::string& path() const { return loadedPath_; }
  // True when the loaded file is the private copy.
  bool isCopy() const { return loaded() && !copyPath_.empty() && loadedPath_ == copyPath_; }

 private:
  bool load(const std::string& path, std::string* error);
  // Closes the library; false when the loader refused (its text in `error`).
  bool closeLibrary(std::string* error);
  // Deletes the copy this object made; false when it could not be deleted.
  bool deleteCopy();

  std::optional<platform::DynamicLibrary> library_;
  std::string loadedPath_;
  std::string copyPath_;  // the copy made here, deleted by this object; empty: none
  CallMethodFn callMethod_ = nullptr;
  CallJsonMapMethodFn callJsonMapMethod_ = nullptr;
};

}  // namespace qm::session
