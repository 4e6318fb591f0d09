#pragma once

#include <string>

namespace korvalith::core {

// Opens an http or https URL in the user's default web browser (xdg-open on Linux). The URL
// goes to the opener as one argument, never through a shell. The opener keeps the standard
// streams and gets no other descriptor of ours, every signal at its default and unblocked, and
// the environment without the credential variables. Any other scheme is refused with a log
// line on "browser". Returns whether the opener was started; it does not wait for it.
bool open_in_browser(const std::string& url);

// Whether a URL may be handed to the browser: http:// or https://, no control characters or
// spaces.
bool is_browser_url(const std::string& url);

}  // namespace korvalith::core
