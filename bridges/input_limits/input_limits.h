// What input from outside the program (session files, Selvox replies, manifests, point files)
// may cost the program, and how much of it a message may repeat.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quelmar {

// Real documents nest a handful of levels. Recursive work on a parsed value (dump, copy,
// comparison) costs stack per level, so the limit stays far below what a 1 MiB stack holds.
inline constexpr std::size_t kMaxJsonDepth = 256;

// The most bytes of input a message repeats.
inline constexpr std::size_t kMaxQuotedBytes = 256;

// Parses JSON text from outside. Text nested deeper than kMaxJsonDepth, or holding so many small
// values that the parsed document would cost more than 1 MiB plus 24 bytes of memory per byte of
// text, fails before anything is built. Every parse error quotes at most kMaxQuotedBytes of the
// input, escaped. All of these are the JSON library's parse errors.
nlohmann::json parseUntrustedJson(std::string_view text);

// Input bytes as a message may show them: at most kMaxQuotedBytes of them, control characters
// and bytes that are not UTF-8 escaped as \xNN, and "..." where the input was cut.
std::string quoteInput(std::string_view bytes);

// The longest message the program reports; only quoted input makes a message that long.
inline constexpr std::size_t kMaxMessageBytes = 4096;

// A message as the console and error files show it: control characters and invalid UTF-8
// escaped as \xNN, cut with "..." after kMaxMessageBytes of it; valid UTF-8 and the message's own
// words pass unchanged.
std::string printableText(std::string_view text);

// Numbers from outside read by the program's rules. Any value that is no number fails with the
// JSON library's type error.

// A point count as an unsigned 64-bit number, a fraction truncated. A negative number, or one of
// 2^64 or more, is no count.
std::optional<std::uint64_t> readCount(const nlohmann::json& value);

// A 32-bit integer (a process id, a colour mode), a fraction truncated towards zero. A number no
// 32-bit integer holds is none; it is never wrapped into range.
std::optional<std::int32_t> readInt32(const nlohmann::json& value);

// A single-precision number; a magnitude beyond float's range becomes infinity of its sign.
float readFloat(const nlohmann::json& value);

// The shortest text that reads back as the same double, as messages and fingerprints write
// numbers: "0.02", "1", "0.3048", never "0.30480000000000002".
std::string shortestText(double value);

} // namespace quelmar
