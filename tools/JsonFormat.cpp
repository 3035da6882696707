// The store as a JSON document, through nlohmann/json.
#include "Interchange.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <initializer_list>
#include <stdexcept>
#include <utility>

namespace quorel::tool {

namespace {

// Members keep the order they are written in: "name" first reads best.
using json = nlohmann::ordered_json;

// nlohmann's messages start with "[json.exception.NAME.ID] "; a person needs only the rest.
std::string Plain(const json::exception& E) {
  std::string_view Text = E.what();
  if (Text.starts_with("[json.exception.")) {
    const std::size_t End = Text.find("] ");
    if (End != std::string_view::npos) Text.remove_prefix(End + 2);
  }
  return std::string(Text);
}

// The member Name of Object, which must be of Type; every other member is refused.
json& Member(json& Object, std::string_view Name, json::value_t Type, std::string_view TypeName,
             const std::string& Where) {
  const auto Found = Object.find(Name);
  if (Found == Object.end())
    throw std::runtime_error(Where + " has no \"" + std::string(Name) + "\"");
  if (Found->type() != Type)
    throw std::runtime_error(Where + ": \"" + std::string(Name) + "\" is not " +
                             std::string(TypeName));
  return *Found;
}

void OnlyMembers(const json& Object, std::initializer_list<std::string_view> Names,
                 const std::string& Where) {
  for (const auto& [Name, Value] : Object.items())
    if (std::find(Names.begin(), Names.end(), Name) == Names.end())
      throw std::runtime_error(Where + " has an unknown member \"" + Name + "\"");
}

json& Object(json& Value, const std::string& Where) {
  if (!Value.is_object()) throw std::runtime_error(Where + " is not an object");
  return Value;
}

} // namespace

std::string ExportJson(TQuorel& Store) {
  json Sections = json::array();
  for (int S = 0; S < Store.SectionCount(); ++S) {
    TQuorelSection& Section = Store.Sections(S);
    json Keys = json::array();
    for (int K = 0; K < Section.KeyCount(); ++K) {
      TQuorelKey& Key = Section.Keys(K);
      Keys.push_back({{"name", Key.Name()}, {"value", Key.AsString()}});
    }
    Sections.push_back({{"name", Section.Name()}, {"keys", std::move(Keys)}});
  }
  try {
    return Sections.dump(2) + "\n";
  } catch (const json::exception& E) {
    // Only text that is not UTF-8 fails; the message gives its place, not whose it is.
    throw std::runtime_error("a name or value is not UTF-8 text (" + Plain(E) + ")");
  }
}

void ImportJson(std::string_view Text, TQuorel& Store) {
  Store.Clear();
  json Document;
  try {
    Document = json::parse(Text.begin(), Text.end());
  } catch (const json::exception& E) {
    throw std::runtime_error("not JSON: " + Plain(E));
  }
  if (!Document.is_array())
    throw std::runtime_error("not a store: the document is not an array of sections");
  std::size_t SectionNumber = 0;
  for (json& SectionValue : Document) {
    const std::string Where = "section " + std::to_string(++SectionNumber);
    json& SectionObject = Object(SectionValue, Where);
    OnlyMembers(SectionObject, {"name", "keys"}, Where);
    const json& Name = Member(SectionObject, "name", json::value_t::string, "a string", Where);
    json& Keys = Member(SectionObject, "keys", json::value_t::array, "an array", Where);
    TQuorelSection& Section = Store.Section(Name.get_ref<const std::string&>());
    std::size_t KeyNumber = 0;
    for (json& KeyValue : Keys) {
      const std::string KeyWhere = Where + ", key " + std::to_string(++KeyNumber);
      json& KeyObject = Object(KeyValue, KeyWhere);
      OnlyMembers(KeyObject, {"name", "value"}, KeyWhere);
      const json& KeyName = Member(KeyObject, "name", json::value_t::string, "a string", KeyWhere);
      json& Value = Member(KeyObject, "value", json::value_t::string, "a string", KeyWhere);
      // The value moves out of the document rather than being copied: it may be a whole file.
      Section.Key(KeyName.get_ref<const std::string&>())
          .SetAsString(std::move(Value.get_ref<std::string&>()));
    }
  }
}

} // namespace quorel::tool
