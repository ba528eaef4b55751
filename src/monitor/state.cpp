/*
 * Function-local statics give every caller one shared State and Hooks.
 */
#include "monitor/state.h"

namespace qm::monitor {

State& state() {
  static State s;
  return s;
}

Hooks& hooks() {
  static Hooks h;
  return h;
}

}  // namespace qm::monitor
