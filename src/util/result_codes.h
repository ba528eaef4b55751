// Every result code the programs answer, in one place. A page sees them as the decimal text of
// "result"; the helpers in util/tool.h also use a few of them as their own error results.
#pragma once

namespace qm::result {

inline constexpr int kUnreadable =
    61001;  // a null argument, the TLS protocol or a channel value unreadable
inline constexpr int kNotANumber = 61003;  // text is not a number (strict conversion)
inline constexpr int kNullNumber = 61004;  // no text to convert
inline constexpr int kMissingParameter =
    61005;  // missing parameter, unknown function, empty version part
inline constexpr int kAdapterNotAllowed = 61009;  // adapter not in the path table
inline constexpr int kComponentError = 61011;     // the component raised an error
inline constexpr int kNoOrigin = 61012;           // neither Origin nor Referer
inline constexpr int kMissingKey = 61016;        // required key missing under "AdapterJsonKeyCheck"
inline constexpr int kChannelStoreFull = 61019;  // no free channel value slot
inline constexpr int kServerTooOld = 61203;      // server older than the page asks for
inline constexpr int kAdapterTooOld = 61204;     // adapter older than the page asks for
inline constexpr int kAdapterNotLoadable = 61902;  // adapter library cannot be loaded
inline constexpr int kNotLocal = 61904;            // Host is not this machine
inline constexpr int kNoComponent = 61905;         // component instance cannot be created
inline constexpr int kNoEntryPoint = 61906;        // adapter exports neither entry point

// Component errors (what "get_lastError" answers after a 61011) that the programs act on.
inline constexpr int kPinFinalTryRefused =
    3007;  // the token has one PIN try left: a page's PIN was refused without trying it

// Codes an adapter may answer to its version query instead of a version.
inline constexpr int kAdapterErrorFirst = 61000;
inline constexpr int kAdapterErrorLast = 61999;

}  // namespace qm::result
