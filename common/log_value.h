// Rendering of the operands of a log call into text.
//
// Used by the logging facade (log.h) to turn each argument of Info, Error,
// Infof... into its text once, at the call, and to join or format them. Plain
// functions without state: callable from any thread.
//
// Rendering of one operand:
//   strings (std::string, std::string_view, const char*)  as they are
//   std::error_code                                         its message
//   a missing error: brevalt::nil, nullptr, a
//     std::error_code{} (value 0) or a null const char*     "<nil>"
//   bool                                                    "true" / "false"
//   char                                                    the character
//   integers, enums                                         decimal
//   floating point                                          shortest form
//   anything else with an operator<<                        what it streams
#pragma once

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

namespace brevalt {

// The missing error: renders as "<nil>".
struct Nil {};
inline constexpr Nil nil{};

struct LogValue {
    enum class Kind { String, Signed, Unsigned, Float, Bool, Other };
    Kind kind = Kind::Other;
    std::string text;  // the value's plain rendering (what %v and %s print)
    long long signedValue = 0;
    unsigned long long unsignedValue = 0;
    double floatValue = 0;

    static LogValue ofString(std::string text);
    static LogValue ofSigned(long long value);
    static LogValue ofUnsigned(unsigned long long value);
    static LogValue ofFloat(double value);
    static LogValue ofBool(bool value);
    static LogValue ofOther(std::string text);
    static LogValue ofNil();
    static LogValue ofError(const std::error_code& error);
};

template <typename T>
LogValue toLogValue(const T& value) {
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, Nil> || std::is_same_v<D, std::nullptr_t>) {
        return LogValue::ofNil();
    } else if constexpr (std::is_same_v<D, LogValue>) {
        return value;
    } else if constexpr (std::is_same_v<D, bool>) {
        return LogValue::ofBool(value);
    } else if constexpr (std::is_same_v<D, char>) {
        return LogValue::ofString(std::string(1, value));
    } else if constexpr (std::is_enum_v<D>) {
        return toLogValue(static_cast<std::underlying_type_t<D>>(value));
    } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
        return LogValue::ofSigned(value);
    } else if constexpr (std::is_integral_v<D>) {
        return LogValue::ofUnsigned(value);
    } else if constexpr (std::is_floating_point_v<D>) {
        return LogValue::ofFloat(static_cast<double>(value));
    } else if constexpr (std::is_pointer_v<T> &&
                         (std::is_same_v<D, const char*> || std::is_same_v<D, char*>)) {
        return value == nullptr ? LogValue::ofNil() : LogValue::ofString(value);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return LogValue::ofString(std::string(std::string_view(value)));
    } else if constexpr (std::is_same_v<D, std::error_code>) {
        return LogValue::ofError(value);
    } else if constexpr (std::is_same_v<D, std::filesystem::path>) {
        return LogValue::ofString(value.string());
    } else {
        std::ostringstream out;
        out << value;
        return LogValue::ofOther(out.str());
    }
}

// Operands follow each other directly, with one blank between two adjacent
// operands only when neither is a string.
std::string joinPrintStyle(const std::vector<LogValue>& values);

// Operands joined by single blanks, no line feed at the end.
std::string joinWithBlanks(const std::vector<LogValue>& values);

// printf-style formatting driven by the operands' types, so a mismatched
// verb never reads the wrong thing: %v %s %q %d %i %u %x %X %o %c %f %F %e %E
// %g %G %t %p and %% with the flags "-+ 0#", a width and a precision. C length
// modifiers (l, ll, h, hh, z, j, L) are accepted and ignored. A missing operand
// renders "%!v(MISSING)", operands left over are appended as
// "%!(EXTRA a, b)".
std::string formatPrintf(std::string_view format, const std::vector<LogValue>& values);

// The text quoted as a double-quoted string with control characters, the
// quote, the backslash and bytes that are not UTF-8 escaped.
std::string quoteText(std::string_view text);

}  // namespace brevalt
