// The store as an XML document: the writer and the reader.
#pragma once

#include "Encoding.h"
#include "Quorel.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace quorel::detail {

// When the writer checks the names and values: all before the first byte goes out, so that a
// refused save leaves the stream as it was; each as it is written, into a stream whose content a
// refused save throws away (a replacement's new file, a pass that only measures); or not at all,
// when an earlier pass over the same store checked them.
enum class TCheck { First, AsWritten, Never };
// Writes the (already packed) store as a document into Stream at its position: UTF-16 LE with a
// byte-order mark, or UTF-8 text whose declaration says so and whose lines end in CR LF. Throws
// std::runtime_error for a name or value that XML cannot carry faithfully.
void WriteDocument(TQuorel& Store, TStream& Stream, bool Utf8Text, TCheck Check = TCheck::First);

// How a document's text is read: what has the plain shape the store writes straight into the
// store, the rest by the XML parser; or all of it by the parser (which must come to the same).
enum class TReading { Direct, ParserOnly };

// Fills the (already cleared) store from the document bytes, then packs it. Throws
// std::runtime_error saying what is wrong and where; what was read before stays in the store.
void ReadDocument(std::span<const std::uint8_t> Bytes, TQuorel& Store,
                  TReading Reading = TReading::Direct);
// The same for bytes that arrive in pieces: First, then what Read delivers (see TDocumentText), of
// at most Largest bytes in all (SIZE_MAX when that is not known). Markup that plainly needs more
// than the most a load of such a document may take is refused as it arrives. SizeHint, when not
// 0, is about how many bytes there are in all (a file's size as it was opened), and Largest
// otherwise.
void ReadDocument(std::vector<std::uint8_t> First, const TDocumentText::TReader& Read,
                  std::size_t Largest, TQuorel& Store, std::size_t SizeHint = 0);

// Why a load failed, for LastError: the error's message, or when memory ran out "out of memory
// while loading " and What, never a bare "std::bad_alloc".
std::string LoadFailure(const std::exception& Error, std::string_view What);

// Gives the writer the key's folded value, and the reader a way in, without copies.
struct TKeyAccess {
  static std::string_view Value(TQuorelKey& Key);
  // SetAsString from a view.
  static void SetValue(TQuorelKey& Key, std::string_view Text);
  // SetAsString with text that stays in Buffer, which the key shares from now on.
  static void ShareValue(TQuorelKey& Key, std::shared_ptr<const char> Buffer,
                         std::string_view Text);
  // Gives a key sharing a buffer its own copy of the text.
  static void Unshare(TQuorelKey& Key);
  // True when Stream is the key's binary content.
  static bool HoldsStream(const TQuorelKey& Key, const TStream& Stream);
  // Whether the key was written (text or binary content) since ForgetChange.
  static bool Changed(const TQuorelKey& Key);
  static void ForgetChange(TQuorelKey& Key);

  // Gives a section another name that matches its own under the case rule (its place in the
  // index stays right).
  static void RenameSection(TQuorelSection& Section, std::string_view Name);
  // Puts the store's sections in the order of Order (one place for each section, all distinct).
  static void OrderSections(TQuorel& Store, const std::vector<std::size_t>& Order);
  // Starts reading where a lookup of the section Name begins, for a lookup of it soon after.
  static void PrefetchSection(const TQuorel& Store, std::string_view Name);
  // Room in the store's index and list for Count sections in all.
  static void ReserveSections(TQuorel& Store, std::size_t Count);
  // Room in the section's index for Count keys more, so that adding them grows it no more; the
  // index turns compact at the first lookup through it.
  static void ReserveKeys(TQuorelSection& Section, std::size_t Count);
  // What the store holds in memory, for a load to count against its limit, in three parts so
  // that each is counted as it changes: the key's memory outside its cell; the section's own
  // (itself, its name, its list of keys and its index, but not the keys or the index's table);
  // and the store's own (its list of sections, its index, and where keys and tables live).
  static std::size_t Footprint(const TQuorelKey& Key);
  static std::size_t Footprint(const TQuorelSection& Section);
  static std::size_t Footprint(const TQuorel& Store);
  // Where the store's keys and tables live.
  static TStoreArena& Arena(TQuorel& Store);
  // For tests: whether the section's key index is compact now.
  static bool KeysCompact(const TQuorelSection& Section);
};

// What an allocation of Bytes takes from the heap, its header and rounding included.
constexpr std::size_t HeapBytes(std::size_t Bytes) {
  return Bytes == 0 ? 0 : std::max<std::size_t>(32, (Bytes + 8 + 15) & ~std::size_t{15});
}
// What a string holds on the heap (nothing while its text fits inside it).
inline std::size_t HeapBytes(const std::string& Text) {
  return Text.capacity() > std::string().capacity() ? HeapBytes(Text.capacity() + 1) : 0;
}

} // namespace quorel::detail
