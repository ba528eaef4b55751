// What crosses a method's boundary: parameters read from the runtime's strings (as UTF-8 text,
// wiped secrets or data bytes) and answers written back as the runtime's strings and arrays.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "component/common.h"
#include "platform/component_runtime.h"

namespace qm::component {

std::string text(com::BSTR value);
Secret secretText(com::BSTR value);

// How data goes in (and decrypted data comes out): text in a code page, or Base64 of the bytes.
enum class DataForm { kCodePageText, kBase64 };

// The bytes a data parameter stands for. The code page parameter names the text's code page;
// empty, `defaultCodePage` does.
Result<Secret> dataBytes(com::BSTR data, DataForm form, com::BSTR codePage, int defaultCodePage);

// Writes answers into the out-parameters: kErrMissingParameter where the caller gave none,
// kErrInternal where the runtime cannot allocate; the out-parameter is set only on success.
class Output {
 public:
  explicit Output(const com::ComponentRuntimeApi* runtime) : runtime_(runtime) {}

  ErrorCode text(com::BSTR* result, std::string_view value) const;
  static ErrorCode number(std::int32_t* result, std::int32_t value);
  // Decrypted bytes: as Base64, or as the text they are in `codePage`.
  ErrorCode plain(com::BSTR* result, const Secret& plain, DataForm form, int codePage) const;
  // Texts as an array of VARIANT strings.
  ErrorCode textArray(com::VARIANT* result, const std::vector<std::string>& items) const;

 private:
  const com::ComponentRuntimeApi* runtime_;
};

}  // namespace qm::component
