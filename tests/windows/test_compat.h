// The few POSIX C library calls the shared unit tests make that MinGW's C library lacks, on top
// of the Windows C runtime. Force-included into the test programs of the Windows build only.
#pragma once

#include <direct.h>
#include <io.h>
#include <stdlib.h>
#include <string.h>

// TMPDIR names the temp folder on Linux; Windows reads TMP (then TEMP), so a test that points
// TMPDIR somewhere points those there too.
inline int setenv(const char* name, const char* value, int overwrite) {
  if (overwrite == 0 && getenv(name) != nullptr) return 0;
  if (strcmp(name, "TMPDIR") == 0 && (_putenv_s("TMP", value) != 0 || _putenv_s("TEMP", value) != 0)) {
    return -1;
  }
  return _putenv_s(name, value) == 0 ? 0 : -1;
}

// A std::filesystem::path's c_str() is wide on Windows.
inline int setenv(const char* name, const wchar_t* value, int overwrite) {
  if (overwrite == 0 && getenv(name) != nullptr) return 0;
  wchar_t wide[256];
  size_t converted = 0;
  if (mbstowcs_s(&converted, wide, name, _TRUNCATE) != 0) return -1;
  if (strcmp(name, "TMPDIR") == 0 &&
      (_wputenv_s(L"TMP", value) != 0 || _wputenv_s(L"TEMP", value) != 0)) {
    return -1;
  }
  return _wputenv_s(wide, value) == 0 ? 0 : -1;
}

inline int unsetenv(const char* name) {
  return _putenv_s(name, "") == 0 ? 0 : -1;
}

// Fills the trailing "XXXXXX" and makes the folder.
inline char* mkdtemp(char* pattern) {
  if (_mktemp_s(pattern, strlen(pattern) + 1) != 0) return nullptr;
  return _mkdir(pattern) == 0 ? pattern : nullptr;
}
