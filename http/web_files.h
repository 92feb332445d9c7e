#pragma once
// The static files of the web home (mHttpHome): which file a path names and its content type.
#include <string>

// The file of a web path: the home followed by "index.html" for "/", else the home followed by the
// path, through the one safe join (no "..", no NUL or control byte, no backslash: the result stays
// under the home). Empty when the path may not be joined.
std::string http_file_path(const std::string& path);

// By what the path contains, in this order: "/" or ".html" "text/html", ".js" "text/javascript",
// ".css" "text/css", anything else (".ico" included) "application/octet-stream".
const char* web_content_type(const std::string& path);
