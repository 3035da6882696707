// The whole store as an INI file or a JSON document, for programs that read neither XML nor the
// store's own forms. Exports throw std::runtime_error naming an entry the form cannot carry;
// imports clear the store, then throw std::runtime_error saying where the text is wrong (what was
// read before stays in the store).
#pragma once

#include <quorel/Quorel.h>

#include <string>
#include <string_view>

namespace quorel::tool {

// "[Section]" lines, each followed by its "Key=Value" lines, sections apart by an empty line,
// lines ending in LF. In values "\\" stands for a backslash and "\n", "\r", "\t" for line breaks
// and tabs; "\s" for each space at either end, which readers would otherwise drop.
std::string ExportIni(TQuorel& Store);
// Reads what ExportIni writes, and INI files GKeyFile or Python's configparser wrote: "#" and
// ";" lines are comments, blanks around names and before values are dropped, "Key = Value" works
// too, and a backslash not starting one of the escapes above stays as it is.
void ImportIni(std::string_view Text, TQuorel& Store);

// An array of sections in store order, each {"name": ..., "keys": [{"name": ..., "value": ...}]},
// keys in store order, every value a string; repeated names stay repeated.
std::string ExportJson(TQuorel& Store);
// Reads exactly that shape (UTF-8, any white space); members other than these are refused.
void ImportJson(std::string_view Text, TQuorel& Store);

} // namespace quorel::tool
