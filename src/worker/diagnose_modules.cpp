// "-diagnose": the PKCS#11 modules registered with p11-kit (or the one named by
// QUILLMARK_PKCS11_MODULE) and the certificates their tokens show.
#include <p11-kit/p11-kit.h>
#include <p11-kit/pkcs11.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/pkcs11_environment.h"
#include "worker/diagnose_report.h"

namespace qm::worker::diagnosis {

namespace {

// Only one C_FindObjects call is made, so a token holding more certificates than this lists just
// the first 64 handles it returns.
constexpr CK_ULONG kMostCertificates = 64;

// Owns a text p11-kit allocated with malloc.
struct P11Text {
  char* text = nullptr;
  // std::free ignores a null pointer, so a p11-kit call that returned null leaves nothing to
  // release.
  ~P11Text() { std::free(text); }
  std::string value(const char* fallback) const { return text != nullptr ? text : fallback; }
};

struct LoadedModule {
  CK_FUNCTION_LIST* functions = nullptr;
  // Set only after p11_kit_module_initialize succeeds; checkModules finalizes exactly the modules
  // that have it set.
  bool initialized = false;
};

std::string padded(const unsigned char* field, std::size_t size) {
  // p11_kit_space_strdup turns a fixed-size, space-padded PKCS#11 field into allocated text, which
  // P11Text frees when this returns.
  P11Text text{p11_kit_space_strdup(field, size)};
  return text.value("");
}

// The labels of the token's certificates; nullopt when the token does not answer.
std::optional<std::vector<std::string>> certificateLabels(CK_FUNCTION_LIST* module,
                                                          CK_SLOT_ID slot) {
  CK_SESSION_HANDLE session = 0;
  // No C_Login follows, so the search sees only the objects the token shows without a PIN.
  if (module->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) {
    return std::nullopt;
  }
  std::vector<std::string> labels;
  CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
  CK_ATTRIBUTE query{CKA_CLASS, &certificateClass, sizeof certificateClass};
  std::vector<CK_OBJECT_HANDLE> found(kMostCertificates);
  CK_ULONG count = 0;
  bool answered = module->C_FindObjectsInit(session, &query, 1) == CKR_OK;
  if (answered) {
    answered = module->C_FindObjects(session, found.data(), found.size(), &count) == CKR_OK;
    // The search is ended whenever C_FindObjectsInit succeeded, even if C_FindObjects failed.
    module->C_FindObjectsFinal(session);
  }
  for (CK_ULONG i = 0; answered && i < count; ++i) {
    // Two reads per label: the first, with a null pValue, asks only for the length; the second
    // fills a buffer of that size. A label that is absent, empty or fails to read becomes "(no
    // label)".
    CK_ATTRIBUTE label{CKA_LABEL, nullptr, 0};
    std::string text;
    if (module->C_GetAttributeValue(session, found[i], &label, 1) == CKR_OK &&
        label.ulValueLen != CK_UNAVAILABLE_INFORMATION && label.ulValueLen > 0) {
      text.resize(label.ulValueLen);
      label.pValue = text.data();
      if (module->C_GetAttributeValue(session, found[i], &label, 1) != CKR_OK) text.clear();
    }
    labels.push_back(text.empty() ? "(no label)" : text);
  }
  // Closed on every path once the session opened, including a failed search, before nullopt is
  // returned.
  module->C_CloseSession(session);
  if (!answered) return std::nullopt;
  return labels;
}

// One line per token of the module; true when one of them holds a certificate.
bool checkModule(Report& report, const LoadedModule& loaded, const std::string& name) {
  CK_FUNCTION_LIST* module = loaded.functions;
  CK_ULONG count = 0;
  std::vector<CK_SLOT_ID> slots;
  // Two calls: the first only counts slots with a token present, the second fills a vector of that
  // size. If the count grows in between, the second call fails and the module is reported as
  // failed.
  CK_RV rv = module->C_GetSlotList(CK_TRUE, nullptr, &count);
  if (rv == CKR_OK && count > 0) {
    slots.resize(count);
    rv = module->C_GetSlotList(CK_TRUE, slots.data(), &count);
    // After a failed second call, rv is not CKR_OK, so the failure line below is written and the
    // slot list is never used.
    slots.resize(rv == CKR_OK ? count : 0);
  }
  if (rv != CKR_OK) {
    report.line(
        "failed",
        "PKCS#11 module " + name + ": its slots cannot be read (" + p11_kit_strerror(rv) + ")",
        false);
    return false;
  }
  bool anyCertificate = false;
  int tokens = 0;
  for (CK_SLOT_ID slot : slots) {
    CK_TOKEN_INFO info{};
    if (module->C_GetTokenInfo(slot, &info) != CKR_OK) continue;
    // Uninitialized tokens are neither reported nor counted, so a module that has only such tokens
    // gets the "no token" line.
    if ((info.flags & CKF_TOKEN_INITIALIZED) == 0) continue;
    ++tokens;
    const std::string token =
        "PKCS#11 module " + name + ": token \"" + padded(info.label, sizeof info.label) + "\"";
    std::optional<std::vector<std::string>> labels = certificateLabels(module, slot);
    if (!labels) {
      report.line("failed", token + " does not answer; take the card out and put it in again",
                  false);
    } else if (labels->empty()) {
      report.line("missing", token + " holds no certificate", false);
    } else {
      anyCertificate = true;
      std::string text = token + " shows " + std::to_string(labels->size()) +
                         (labels->size() == 1 ? " certificate: " : " certificates: ");
      // For labels {"A", "B"} the line ends "shows 2 certificates: A, B".
      for (std::size_t i = 0; i < labels->size(); ++i) text += (i ? ", " : "") + (*labels)[i];
      report.line("ok", text, false);
    }
  }
  if (tokens == 0) {
    report.line("missing",
                "PKCS#11 module " + name + ": no token; insert the card or initialise the token",
                false);
  }
  return anyCertificate;
}

}  // namespace

void checkModules(Report& report) {
  platform::useDemoTokenWhenUnconfigured();
  std::vector<LoadedModule> modules;
  CK_FUNCTION_LIST** registered = nullptr;
  std::optional<std::string> only = platform::pkcs11ModuleOverride();
  if (only) {
    // Only this one module is loaded, and `registered` stays null, so at the end it is released
    // through modules.front().
    CK_FUNCTION_LIST* module = p11_kit_module_load(only->c_str(), 0);
    if (module == nullptr) {
      report.line("missing",
                  "PKCS#11 module " + *only +
                      " (named by QUILLMARK_PKCS11_MODULE) does not load: " + p11_kit_message(),
                  true);
      return;
    }
    modules.push_back({module});
  } else {
    registered = p11_kit_modules_load(nullptr, 0);
    // The list is ended by a null entry; a null list gives no modules and so the "none loads"
    // line.
    for (CK_FUNCTION_LIST** m = registered; m != nullptr && *m != nullptr; ++m) {
      modules.push_back({*m});
    }
  }
  bool anyCertificate = false;
  int usable = 0;
  for (LoadedModule& loaded : modules) {
    P11Text moduleName{p11_kit_module_get_name(loaded.functions)};
    P11Text file{p11_kit_module_get_filename(loaded.functions)};
    // The name falls back to the override path or "(unnamed)"; the file name is added only when it
    // differs from the name.
    std::string name = moduleName.value(only ? only->c_str() : "(unnamed)");
    if (file.text != nullptr && name != file.text) name += " (" + std::string(file.text) + ")";
    // Trusted modules are skipped before initialization and do not count as usable.
    if ((p11_kit_module_get_flags(loaded.functions) & P11_KIT_MODULE_TRUSTED) != 0) {
      report.line("note", "PKCS#11 module " + name + " holds trust anchors, no keys; not used",
                  false);
      continue;
    }
    CK_RV rv = p11_kit_module_initialize(loaded.functions);
    if (rv != CKR_OK) {
      report.line("failed",
                  "PKCS#11 module " + name + " does not start (" + p11_kit_strerror(rv) +
                      "); see its configuration",
                  false);
      continue;
    }
    loaded.initialized = true;
    ++usable;
    // checkModule comes first in the ||, so every usable module is still reported after an earlier
    // one showed a certificate.
    anyCertificate = checkModule(report, loaded, name) || anyCertificate;
  }
  // These summary lines pass required=true and so make the report fail; the per-module lines never
  // do.
  if (usable == 0) {
    report.line("missing",
                "PKCS#11 modules: none loads; install opensc-pkcs11 for cards or register the "
                "token's module with p11-kit",
                true);
  } else if (!anyCertificate) {
    report.line("missing",
                "certificates: no token shows one; insert the card or check the module above",
                true);
  }
  // Finalize runs before release, and only for modules this call initialized.
  for (LoadedModule& loaded : modules) {
    if (loaded.initialized) p11_kit_module_finalize(loaded.functions);
  }
  if (only) {
    p11_kit_module_release(modules.front().functions);
  } else if (registered != nullptr) {
    p11_kit_modules_release(registered);
  }
}

}  // namespace qm::worker::diagnosis
