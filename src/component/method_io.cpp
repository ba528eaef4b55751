/*
 * Converts COM method arguments into the component's byte and text forms, and writes results back
 * into COM out-parameters. Input text arrives as BSTR and is turned into UTF-8. dataBytes then
 * either Base64-decodes it or converts it into a chosen code page, keeping the bytes inside
 * Secret. Output goes the other way and allocates each returned BSTR and SAFEARRAY through
 * runtime_. Each Output method reports kOk or an ErrorCode, and it writes the out-parameter only
 * when it succeeds.
 */
#include "component/method_io.h"

#include "component/code_page.h"

namespace qm::component {

using namespace qm::com;

std::string text(BSTR value) {
  return utf16ToUtf8(bstrView(value));
}

Secret secretText(BSTR value) {
  return Secret(utf16ToUtf8(bstrView(value)));
}

Result<Secret> dataBytes(BSTR data, DataForm form, BSTR codePage, int defaultCodePage) {
  // A null BSTR is rejected here, but empty text passes through as zero bytes.
  if (data == nullptr) return kErrMissingParameter;
  Secret plain = secretText(data);
  if (form == DataForm::kBase64) {
    Result<std::string> bytes = base64Decode(plain.get());
    if (!bytes.ok()) return bytes.error;
    return Secret(std::move(bytes.value));
  }
  // The size limit is checked on the UTF-8 text, before conversion into the code page.
  if (plain.get().size() > kMaxDataBytes) return kErrTooLarge;
  // An absent or empty codePage falls back to defaultCodePage when the name is resolved.
  auto name = codePageName(text(codePage), defaultCodePage);
  if (!name) return kErrCodePage;
  Result<std::string> converted = fromUtf8(plain.get(), *name);
  if (!converted.ok()) return converted.error;
  return Secret(std::move(converted.value));
}

ErrorCode Output::text(BSTR* result, std::string_view value) const {
  if (result == nullptr) return kErrMissingParameter;
  BSTR out = runtime_->sysAllocStringUtf8(value.data(), value.size());
  if (out == nullptr) return kErrInternal;
  *result = out;
  return kOk;
}

ErrorCode Output::number(std::int32_t* result, std::int32_t value) {
  if (result == nullptr) return kErrMissingParameter;
  *result = value;
  return kOk;
}

ErrorCode Output::plain(BSTR* result, const Secret& plain, DataForm form, int codePage) const {
  if (form == DataForm::kBase64) return text(result, base64Encode(plain.get()));
  auto name = codePageName(codePage);
  if (!name) return kErrCodePage;
  Result<std::string> converted = toUtf8(plain.get(), *name);
  if (!converted.ok()) return converted.error;
  // The UTF-8 copy of the plaintext is held in a Secret, like the input it came from.
  Secret owned(std::move(converted.value));
  return text(result, owned.get());
}

ErrorCode Output::textArray(VARIANT* result, const std::vector<std::string>& items) const {
  if (result == nullptr) return kErrMissingParameter;
  // Builds a zero-based vector holding one VARIANT per item.
  SAFEARRAY* array =
      runtime_->safeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(items.size()));
  if (array == nullptr) return kErrInternal;
  auto* values = static_cast<VARIANT*>(array->pvData);
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Each slot is zeroed, and vt is set only after its BSTR exists. A failing slot therefore
    // stays VT_EMPTY when the array is destroyed.
    values[i] = VARIANT{};
    values[i].bstrVal = runtime_->sysAllocStringUtf8(items[i].data(), items[i].size());
    if (values[i].bstrVal == nullptr) {
      runtime_->safeArrayDestroy(array);
      return kErrInternal;
    }
    values[i].vt = VT_BSTR;
  }
  *result = VARIANT{};
  result->vt = static_cast<VARTYPE>(VT_ARRAY | VT_VARIANT);
  result->parray = array;
  return kOk;
}

}  // namespace qm::component
