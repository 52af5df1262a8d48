#pragma once

#include <string>
#include <string_view>

namespace tovarlen {

// The text with the user name and password of every URL in it ("scheme://user:pass@host") shown as
// "***", so that credentials written into a configured URL appear in no log line or answer.
std::string mask_url_userinfo(std::string_view text);

}  // namespace tovarlen
