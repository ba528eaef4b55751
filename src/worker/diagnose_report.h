// The diagnosis's report and the parts of it kept in files of their own.
#pragma once

#include <cstdio>
#include <string>

#include "util/diag.h"

namespace qm::worker::diagnosis {

class Report {
 public:
  // `required`: a page cannot work while this is not ok.
  void line(const std::string& verdict, const std::string& text, bool required) {
    if (verdict != "ok" && verdict != "note" && required) failed_ = true;
    std::string out = verdict + ": " + text;
    diag::normal("Diagnose: ", out);
    out += '\n';
    std::fputs(out.c_str(), stdout);
  }
  bool failed() const { return failed_; }

 private:
  bool failed_ = false;
};

// The PKCS#11 modules the crypto component would load, and the certificates their tokens show.
void checkModules(Report& report);

}  // namespace qm::worker::diagnosis
