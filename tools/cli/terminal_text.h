// SPDX-License-Identifier: MIT
// Text the tool shows or writes: titles and file names are bytes from
// anyone's files, so they are made valid UTF-8 for documents and harmless
// for terminals.
#pragma once

#include <string>
#include <string_view>

namespace chapters_tool {

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD, one per
// maximal subpart (as Python and browsers do): "x\xF0\x9F\x98y" -> "x\uFFFDy".
std::string validUtf8(std::string_view text);

// `text` as it may reach a terminal: C0 controls, DEL and stray bytes
// 0x80-0x9F as \xNN; C1 controls and the bidirectional embeddings,
// overrides and isolates as \u{NNNN}. Everything else is unchanged.
std::string terminalSafe(std::string_view text);

}  // namespace chapters_tool
