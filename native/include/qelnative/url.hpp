// URL text rules shared by the kernel-side connectors and the server routes.
#pragma once
#include <string>
#include <string_view>

namespace qel::url {

// Percent-encodes every byte of `text` except ASCII letters, digits and the
// characters "/_.-~", with upper-case hexadecimal digits (the form of a
// download's file name in a Content-Disposition header).
std::string quote(std::string_view text);

}  // namespace qel::url
