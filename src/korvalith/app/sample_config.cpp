#include "korvalith/app/resources.hpp"

namespace korvalith::app {

// Kept equal to resources/sample_config.conf (a test compares them).
std::string_view sample_config_text() {
  return R"sample(; Korvalith client configuration.
;
; Every setting lives in the section [korvalith] and is named after the runtime setting it
; gives. Uncomment a line to use it. The command line overrides what is set here; a key given
; twice, an unknown key or a bad value stops the program with a message naming the line.
;
; Values: booleans are true/false, yes/no or 1/0; lists are key=value items separated by commas.
; A line is read whole, however long. A comment stands on a line of its own: a ';' or '#'
; inside a value is part of it (password = pa#ss), but one right after a blank reads as a
; comment after the value and is refused, so nothing is cut off without a word.

[korvalith]

; Settings folder (an absolute path) for settings, logs and the stored world.
;base_dir = /home/me/.korvalith
;base_dir_create = false

; Account. Either an e-mail and password, or a client key.
;email = me@example.com
;password = secret
;client_key =

; Computer name shown in the service. Default is the computer's hostname.
;computer =

; Proxy: false for none, or type (http, socks4, socks5), host and port, with an optional
; username and password.
;proxy = type=http, host=proxy.example.com, port=3128
;proxy = false

; Certificate checks of HTTP requests and the server connection.
;ssl_verify = true
;cacert_file = /etc/ssl/certs/ca-certificates.crt

; HTTP library: requests or pycurl.
;http_engine = requests
;max_http_redirects = 1

; Extra parameters sent to service discovery.
;service_discovery_params = site=main, floor=2

; Running.
;headless = false
;disable_systray = false
;shutdown_on_sigint = false
;startup_mutex = true
;send_crash_report = true
;retain_printjobs = false
;ntp_check = true
;log_all = false

; Scales.
;scales_enabled = false
;remove_scales_support = false

; Web interface.
;web_interface = false
;web_interface_port = 8888
;web_interface_listen =
;web_interface_shutdown = false
)sample";
}

}  // namespace korvalith::app
