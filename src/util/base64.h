// Standard base64 (RFC 4648 section 4, "=" padding, no line breaks).
#pragma once

#include <string>
#include <string_view>

#include "util/expected.h"

namespace zz::util {

std::string base64Encode(std::string_view bytes);

// Decodes standard base64.  Line feeds and carriage returns are skipped.
// Malformed input fails with "illegal base64 data at input byte N", N the
// zero-based offset in the text as given (line breaks counted), at the
// position a strict decoder reports it.
Expected<std::string> base64Decode(std::string_view text);

// The most bytes a text of textSize characters can decode to.
std::size_t base64DecodedMax(std::size_t textSize);

// base64Decode into out, which has room for base64DecodedMax(text.size())
// bytes; the number of bytes written.  For payloads of many megabytes,
// where the caller picks the memory.
Expected<std::size_t> base64DecodeInto(std::string_view text, char* out);

}  // namespace zz::util
