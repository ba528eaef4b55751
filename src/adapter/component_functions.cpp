/*
 * Maps each method of the IZDGPKICrypt interface to a row naming its JSON keys and the kinds of
 * its inputs and output, built and checked at compile time from the method's own signature.
 * runComponentFunction picks a row by index, reads the parameters from the request map into an
 * Arguments, invokes the method through the row's Invoker with its output gathered in an Outputs,
 * and stores the answer with storeResult. Arguments and Outputs free and wipe their texts when the
 * call ends, on every path including exceptions. A failing HRESULT or exception stores the
 * component error code, and one specific PIN refusal also notifies the monitor channel.
 */
#include "adapter/component_functions.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <utility>

#include "adapter/component_binding.h"
#include "adapter/result_slot.h"
#include "component/zdgpki_crypt.h"
#include "util/aes_text.h"
#include "util/diag.h"
#include "util/ipc_message.h"
#include "util/result_codes.h"
#include "util/secret.h"

namespace qm::adapter {

namespace {

using com::BSTR;
using com::HRESULT;
using component::IZDGPKICrypt;

// Most inputs a method may take; describe rejects any row with more, so readParameters never
// indexes past the row's keys and kinds.
constexpr int kMaxParameters = 5;

// ParameterKind decides whether readParameters fills texts or numbers for a position; OutputKind
// decides how storeOutput turns the Outputs into the result.
enum class ParameterKind { kText, kInteger };
enum class OutputKind { kNone, kText, kInteger, kVariant };
// kChecked: required parameters, read with the missing-key recording, and "AdapterJsonKeyCheck"
// turns a missing one into its code. kUnchecked: read plainly. kNoParameters: nothing to read.
enum class KeyCheck { kChecked, kUnchecked, kNoParameters };

// Parameters of one call. The texts may be PINs: whatever happens they are wiped before they
// are freed.
struct Arguments {
  // Index i holds the parameter at position i of the method; only the array matching its kind is
  // filled there, the other stays null or zero.
  BSTR texts[kMaxParameters + 1] = {};
  std::int32_t numbers[kMaxParameters + 1] = {};
  Arguments() = default;
  Arguments(const Arguments&) = delete;
  Arguments& operator=(const Arguments&) = delete;
  // Every slot goes through sysFreeStringWiped, the null ones of unread or integer positions
  // included.
  ~Arguments() {
    for (BSTR text : texts) com::sysFreeStringWiped(text);
  }
};

// The method's output; released whatever happens (decrypted texts are wiped too).
struct Outputs {
  BSTR text = nullptr;
  std::int32_t number = 0;
  // Value-initialised so the destructor's variantClear meets a defined variant even when the
  // method never wrote one.
  com::VARIANT variant = {};
  Outputs() = default;
  Outputs(const Outputs&) = delete;
  Outputs& operator=(const Outputs&) = delete;
  ~Outputs() {
    com::sysFreeStringWiped(text);
    com::variantClear(&variant);
  }
};

// How each parameter type of the interface is passed: inputs from Arguments, the output (always
// last) into Outputs.
template <typename T>
struct Pass;
// Input specialisations take the slot at the parameter's own position i.
template <>
struct Pass<BSTR> {
  static constexpr bool kInput = true;
  static constexpr ParameterKind kKind = ParameterKind::kText;
  static BSTR get(Arguments& in, Outputs&, std::size_t i) { return in.texts[i]; }
};
template <>
struct Pass<std::int32_t> {
  static constexpr bool kInput = true;
  static constexpr ParameterKind kKind = ParameterKind::kInteger;
  static std::int32_t get(Arguments& in, Outputs&, std::size_t i) { return in.numbers[i]; }
};
// Output specialisations ignore i: a row has at most one output, and it lands in the single
// matching field of Outputs.
template <>
struct Pass<BSTR*> {
  static constexpr bool kInput = false;
  static constexpr OutputKind kOutput = OutputKind::kText;
  static BSTR* get(Arguments&, Outputs& out, std::size_t) { return &out.text; }
};
template <>
struct Pass<std::int32_t*> {
  static constexpr bool kInput = false;
  static constexpr OutputKind kOutput = OutputKind::kInteger;
  static std::int32_t* get(Arguments&, Outputs& out, std::size_t) { return &out.number; }
};
template <>
struct Pass<com::VARIANT*> {
  static constexpr bool kInput = false;
  static constexpr OutputKind kOutput = OutputKind::kVariant;
  static com::VARIANT* get(Arguments&, Outputs& out, std::size_t) { return &out.variant; }
};

using Invoker = HRESULT (*)(IZDGPKICrypt* component, Arguments& in, Outputs& out);

// One row of the table: parameterCount counts inputs only, keys and kinds are meaningful for the
// first parameterCount entries, and invoke calls the method with them.
struct ComponentFunction {
  std::string_view name;
  KeyCheck keyCheck;
  int parameterCount;
  std::array<const char*, kMaxParameters> keys;
  std::array<ParameterKind, kMaxParameters> kinds;
  OutputKind output;
  Invoker invoke;
};

template <typename Method>
struct Signature;

// Deduces the parameter types of a member-function pointer, so one template serves every method of
// the interface whatever its arity.
template <typename... P>
struct Signature<HRESULT (IZDGPKICrypt::*)(P...)> {
  template <auto method, std::size_t... I>
  static HRESULT call(IZDGPKICrypt* component, Arguments& in, Outputs& out,
                      std::index_sequence<I...>) {
    // Expands to one argument per parameter: for (BSTR, std::int32_t, BSTR*) it passes
    // in.texts[0], in.numbers[1] and &out.text.
    return (component->*method)(Pass<P>::get(in, out, I)...);
  }
  template <auto method>
  static HRESULT invoke(IZDGPKICrypt* component, Arguments& in, Outputs& out) {
    return call<method>(component, in, out, std::index_sequence_for<P...>{});
  }

  // Describes the method; a row that does not match its method does not compile.
  template <auto method>
  static consteval ComponentFunction describe(std::string_view name, KeyCheck keyCheck,
                                              std::initializer_list<const char*> keys) {
    // The trailing true keeps the array non-empty for a method with no parameters, where a
    // zero-length array would not compile; the count loop stops at kCount and never reads it.
    constexpr bool kInputs[] = {Pass<P>::kInput..., true};
    constexpr int kCount = sizeof...(P);
    int inputs = 0;
    while (inputs < kCount && kInputs[inputs]) ++inputs;
    // Any non-input before the last position fails here: (BSTR, BSTR*, std::int32_t) stops at
    // inputs 1, and 1 < 3 - 1. A method with no output passes with inputs equal to kCount and
    // keeps OutputKind::kNone.
    if (inputs < kCount - 1) throw "the output must be the last parameter";
    if (inputs > kMaxParameters) throw "too many parameters";
    // The key list must match the inputs exactly, and only rows without inputs may be
    // kNoParameters; a throw during constant evaluation turns the row into a compile error.
    if (static_cast<int>(keys.size()) != inputs) throw "one key per parameter";
    if ((keyCheck == KeyCheck::kNoParameters) != (inputs == 0)) throw "key check of the row";

    ComponentFunction function{name, keyCheck, inputs, {}, {}, OutputKind::kNone, &invoke<method>};
    int i = 0;
    for (const char* key : keys) function.keys[static_cast<std::size_t>(i++)] = key;
    i = 0;
    (
        [&] {
          // Runs once per parameter in order; because the output is last, i at each input equals
          // its position, the same index Pass::get uses at call time.
          if constexpr (Pass<P>::kInput) {
            function.kinds[static_cast<std::size_t>(i)] = Pass<P>::kKind;
          } else {
            function.output = Pass<P>::kOutput;
          }
          ++i;
        }(),
        ...);
    return function;
  }
};

// Stringises the method name for the row, which the check below compares with the interface's name
// list.
#define QM_COMPONENT_FUNCTION(method, keyCheck, ...)                           \
  Signature<decltype(&IZDGPKICrypt::method)>::describe<&IZDGPKICrypt::method>( \
      #method, KeyCheck::keyCheck, {__VA_ARGS__})

// In slot order: entry i calls the method at slot 7 + i and is "QuillmarkFunctionIndex" i.
constexpr std::array<ComponentFunction, kComponentFunctionCount> kFunctions = {
    QM_COMPONENT_FUNCTION(get_lastError, kNoParameters),
    QM_COMPONENT_FUNCTION(GPKI_EnumCerts, kChecked, "iFlags"),
    QM_COMPONENT_FUNCTION(CAPICertGetSerialNumber, kChecked, "strCert", "iFlags"),
    QM_COMPONENT_FUNCTION(CAPICertGetIssuer, kChecked, "strCert", "iFlags"),
    QM_COMPONENT_FUNCTION(CAPICertGetSubject, kChecked, "strCert", "iFlags"),
    QM_COMPONENT_FUNCTION(GPKI_GetTailOfCitizenID, kChecked, "strCert", "iFlags"),
    QM_COMPONENT_FUNCTION(GPKI_GetCertType, kChecked, "strCert", "iFlags"),
    QM_COMPONENT_FUNCTION(GPKI_GetOrganizationID, kChecked, "strCert", "iFlags"),
    QM_COMPONENT_FUNCTION(GPKI_GetCardHolderRank, kChecked, "strCert", "iFlags"),
    QM_COMPONENT_FUNCTION(GPKI_GetCertTypeOID, kChecked, "strCert", "iFlags"),
    QM_COMPONENT_FUNCTION(GPKI_GetEntityOID, kChecked, "cert", "iFlags"),
    QM_COMPONENT_FUNCTION(CAPICertGetPublicKey, kChecked, "strCert", "iFlags"),
    QM_COMPONENT_FUNCTION(CAPICertGetNotBefore, kChecked, "strCert", "iFlags"),
    QM_COMPONENT_FUNCTION(CAPICertGetNotAfter, kChecked, "strCert", "iFlags"),
    QM_COMPONENT_FUNCTION(CAPICertGetVersion, kChecked, "strCert", "iFlags"),
    QM_COMPONENT_FUNCTION(GPKI_EncryptByCert, kChecked, "strCert", "strData", "iFlags"),
    QM_COMPONENT_FUNCTION(GPKI_Decrypt, kChecked, "strCipher", "iFlags", "iKeyUsage"),
    QM_COMPONENT_FUNCTION(GPKI_Decrypt2File, kChecked, "strCipher", "strOutFilePath", "iFlags",
                          "iKeyUsage"),
    QM_COMPONENT_FUNCTION(GPKI_XMLSignTemplate, kChecked, "bstrPIN", "bstrXML", "bstrSignId",
                          "iFlags"),
    QM_COMPONENT_FUNCTION(GPKI_SetReaderSlot, kChecked, "iFlags", "slot"),
    QM_COMPONENT_FUNCTION(GPKI_EnumCertsToString, kChecked, "iFlags"),
    QM_COMPONENT_FUNCTION(GPKI_Base64Encode, kChecked, "srcData", "codePage"),
    QM_COMPONENT_FUNCTION(GPKI_Base64Decode, kChecked, "base64String", "outCodePage"),
    QM_COMPONENT_FUNCTION(GPKI_DecryptEx, kChecked, "sOptPIN", "strCipher", "iFlags", "iKeyUsage"),
    QM_COMPONENT_FUNCTION(GPKI_SignDataInit, kChecked, "sOptPIN", "lFlags"),
    QM_COMPONENT_FUNCTION(GPKI_SignDataFinal, kChecked, "lFlags"),
    QM_COMPONENT_FUNCTION(GPKI_XMLSignTemplateFile, kChecked, "bstrPIN", "bstrXMLFilePath",
                          "bstrSignId", "iFlags"),
    QM_COMPONENT_FUNCTION(GPKI_XMLCalcTemplateDigest, kChecked, "bstrXML", "bstrSignId"),
    QM_COMPONENT_FUNCTION(GPKI_XMLCalcTemplateFileDigest, kChecked, "bstrXMLFilePath",
                          "bstrSignId"),
    QM_COMPONENT_FUNCTION(GPKI_XMLSignTemplateDigest, kChecked, "bstrPIN", "bstrXML", "bstrSignId",
                          "iFlags"),
    QM_COMPONENT_FUNCTION(GPKI_XMLSignTemplateFileUpdate, kChecked, "bstrXMLFilePath", "bstrSignId",
                          "iFlags"),
    QM_COMPONENT_FUNCTION(GPKI_SignInit, kChecked, "sOptPIN", "lFlags"),
    QM_COMPONENT_FUNCTION(GPKI_SignFinal, kChecked, "lFlags"),
    QM_COMPONENT_FUNCTION(GPKI_XMLSignTemplateDigestUpdate, kChecked, "bstrXML", "bstrSignId",
                          "iFlags"),
    QM_COMPONENT_FUNCTION(SetXMLReferenceDirs, kChecked, "bstrMultiRefDir"),
    QM_COMPONENT_FUNCTION(GPKI_GetSerialNumber, kNoParameters),
    QM_COMPONENT_FUNCTION(GPKI_RSADecrypt, kChecked, "strCipher", "strPinCode", "iFlags"),
    QM_COMPONENT_FUNCTION(GPKI_RSAEncryptByCert, kChecked, "strCert", "strData", "iFlags"),
    QM_COMPONENT_FUNCTION(GPKI_XMLSignTemplateUpdate, kChecked, "bstrXML", "bstrSignId", "iFlags"),
    QM_COMPONENT_FUNCTION(GPKI_XMLSignTemplateFile2File, kChecked, "bstrPIN", "bstrInXMLFilePath",
                          "bstrOutXMLFilePath", "bstrSignId", "iFlags"),
    QM_COMPONENT_FUNCTION(GPKI_XMLSignTemplateDigest2File, kChecked, "bstrPIN", "bstrXML",
                          "bstrOutXMLFilePath", "bstrSignId", "iFlags"),
    QM_COMPONENT_FUNCTION(GPKI_GetAttributeCert, kChecked, "strReader", "strPIN", "iFlags"),
    QM_COMPONENT_FUNCTION(SetCodePage, kChecked, "codePage"),
    QM_COMPONENT_FUNCTION(GPKI_GetSlotCount, kNoParameters),
    QM_COMPONENT_FUNCTION(GPKI_VerifyPIN, kChecked, "bPIN", "iFlags"),
    QM_COMPONENT_FUNCTION(GPKI_GetErrorPINCount, kNoParameters),
    QM_COMPONENT_FUNCTION(GetVersion, kUnchecked, "flag"),
    QM_COMPONENT_FUNCTION(GPKI_SignData, kChecked, "sOptPIN", "sData", "signcodepage", "iFlags",
                          "iHashFlag"),
    QM_COMPONENT_FUNCTION(GPKI_SignDataUpdate, kChecked, "sData", "signcodepage", "iFlags",
                          "iHashFlag"),
    QM_COMPONENT_FUNCTION(GPKI_PureSign, kChecked, "sOptPIN", "sData", "signcodepage", "iFlags",
                          "iHashFlag"),
    QM_COMPONENT_FUNCTION(CryptCertGetSignatureAlgorithm, kChecked, "strCert", "iFlags"),
    QM_COMPONENT_FUNCTION(CryptSignatureGetAlgorithm, kChecked, "strSignature", "iFlags", "index"),
    QM_COMPONENT_FUNCTION(GPKI_SignInitLogin, kChecked, "sOptPIN", "lFlags"),
    QM_COMPONENT_FUNCTION(GPKI_DetectCard, kChecked, "iFlags"),
    QM_COMPONENT_FUNCTION(GPKI_GetCachedCert, kNoParameters),
    QM_COMPONENT_FUNCTION(GPKI_CertGetSubjectDirectoryAttrs, kChecked, "strCert", "strOID",
                          "iFlags"),
    QM_COMPONENT_FUNCTION(CryptCertGetExtension, kChecked, "strCert", "iFlags"),
    QM_COMPONENT_FUNCTION(SetDialogString, kChecked, "dlgID", "IDS", "value"),
};

#undef QM_COMPONENT_FUNCTION

// Together these make the table's length and order follow the interface: a method added, removed
// or moved breaks the build instead of calling the wrong slot.
static_assert(kComponentFunctionCount == component::kZdgpkiCryptMethodCount);
static_assert(
    [] {
      for (std::size_t i = 0; i < kFunctions.size(); ++i) {
        if (kFunctions[i].name != component::kZdgpkiCryptMethodNames[i]) return false;
      }
      return true;
    }(),
    "functions must follow the interface's slot order");

// The missing-key recording of the JSON map, on for the reads of one call.
class MissingKeyRecording {
 public:
  // Clears the last JSON error so that lastJsonError afterwards reports only keys missing during
  // this call.
  MissingKeyRecording() {
    json::setReportMissingKeys(true);
    json::setLastJsonError(0);
  }
  // Turning recording off in the destructor also covers an exception leaving readParameters.
  ~MissingKeyRecording() { json::setReportMissingKeys(false); }
  MissingKeyRecording(const MissingKeyRecording&) = delete;
  MissingKeyRecording& operator=(const MissingKeyRecording&) = delete;
};

// Reads only the first parameterCount keys: integers come straight from getInt, texts are
// converted to a BSTR.
void readParameters(const ComponentFunction& function, const QuillmarkJsonMap* request,
                    Arguments& in) {
  for (std::size_t i = 0; i < static_cast<std::size_t>(function.parameterCount); ++i) {
    const char* key = function.keys[i];
    if (function.kinds[i] == ParameterKind::kInteger) {
      in.numbers[i] = json::getInt(request, key);
      continue;
    }
    std::optional<std::string> value = json::getText(request, key);
    if (!value) continue;  // absent: a null text
    in.texts[i] = com::sysAllocStringUtf8(*value);
    // The UTF-8 copy is wiped right after conversion because it may be a PIN; the BSTR is wiped
    // later by the Arguments destructor.
    qm::wipe(*value);
    if (in.texts[i] == nullptr) QM_ALLOCATION_FAILURE();
  }
}

// Turns the method's output into the stored result: a method with no output answers "0", an
// integer is stored as a number.
void storeOutput(OutputKind kind, const Outputs& out) {
  switch (kind) {
    case OutputKind::kNone:
      storeResult("0");
      break;
    case OutputKind::kInteger:
      storeResult(out.number);
      break;
    case OutputKind::kText: {
      // A null or empty text stores nothing: the entry point answers an empty text.
      std::optional<std::string> text = com::bstrToUtf8(out.text);
      if (text && !text->empty()) storeResult(std::move(*text));
      if (text) qm::wipe(*text);
      break;
    }
    // A variant is stored through its text form, and an empty text stores nothing, as a null or
    // empty BSTR does.
    case OutputKind::kVariant: {
      std::string text = variantText(out.variant);
      if (!text.empty()) storeResult(std::move(text));
      break;
    }
  }
}

// Stores the component error code and logs the stage reached; snprintf cuts the location text to
// 511 characters when logName is long.
void componentFailed(const std::string& logName, int line) {
  diag::warning("Catch component exception", "");
  storeResult(result::kComponentError);
  char where[512];
  std::snprintf(where, sizeof where, "Safe in %s at %d lines in %s", logName.c_str(), line,
                __FILE_NAME__);
  diag::error("[Safe Line] ", where);
}

// The component carries its own error in the failing HRESULT (facility ITF, the code in the low
// 16 bits). A page's PIN refused because the card has one try left is told to the user through
// the monitor: the page itself may hide it, and only the user can check the PIN safely.
void tellUserOfRefusedPin(HRESULT result) {
  // Example: a failure 0x80070005 has upper half 0x8007, not 0x8004, so nothing is sent; only a
  // code in the 0x8004 range whose low 16 bits equal kPinFinalTryRefused reaches the monitor.
  const auto bits = static_cast<std::uint32_t>(result);
  if ((bits & 0xFFFF0000u) != 0x80040000u ||
      static_cast<int>(bits & 0xFFFFu) != result::kPinFinalTryRefused) {
    return;
  }
  // The adapter runs inside the server: the message comes from the server's name.
  ipc::sendChannelInstruction(ipc::kServerChannel, ipc::kMonitorChannel, ipc::kPinFinalTry);
}

}  // namespace

// Answers an empty view for any index outside the table; entry_points fills its function map from
// these names.
std::string_view componentFunctionName(int index) {
  if (index < 0 || index >= kComponentFunctionCount) return {};
  return kFunctions[static_cast<std::size_t>(index)].name;
}

// An index outside the table returns without storing a result.
void runComponentFunction(const QuillmarkJsonMap* request, int index) {
  if (index < 0 || index >= kComponentFunctionCount) return;
  const ComponentFunction& function = kFunctions[static_cast<std::size_t>(index)];
  std::string logName = "ComponentAPI_" + std::string(function.name);
  diag::normal("Into adapter function: ", logName);
  // line tracks the last stage reached, so componentFailed logs where an exception escaped: here
  // while parameters are read, the statement before the invoke once the method is called.
  int line = __LINE__;
  try {
    Arguments in;
    if (function.keyCheck == KeyCheck::kChecked) {
      {
        // The inner block ends recording before lastJsonError is read, so the check below sees
        // only the keys this call missed.
        MissingKeyRecording recording;
        readParameters(function, request, in);
      }
      int missing = json::lastJsonError();
      // A missing key aborts the call only when the page asks for it through AdapterJsonKeyCheck;
      // otherwise the method runs with null texts or whatever getInt gave for the absent integer.
      if (missing != 0 && json::getBool(request, "AdapterJsonKeyCheck")) {
        storeResult(missing);
        return;
      }
    } else {
      readParameters(function, request, in);
    }

    diag::normal("Ready into component func: ", function.name);
    Outputs out;
    IZDGPKICrypt* component = componentInstance();
    line = __LINE__;
    // A null component counts as a failing call with E_POINTER, so it takes the same error path as
    // a method failure.
    HRESULT result = component != nullptr ? function.invoke(component, in, out) : com::E_POINTER;
    // On failure nothing from Outputs is stored; its destructor still frees and wipes whatever the
    // method wrote.
    if (com::failed(result)) {
      componentFailed(logName, line);
      tellUserOfRefusedPin(result);
      return;
    }
    diag::normal("Finish component func: ", function.name);
    storeOutput(function.output, out);
  } catch (...) {
    componentFailed(logName, line);
  }
}

}  // namespace qm::adapter
