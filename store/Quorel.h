// Quorel: a settings store of named sections holding named keys with text values, in the manner
// of an INI file, kept as an XML document. A store file is that document in UTF-16, or the same
// document packed into a small zlib container. The whole store can also be exchanged as UTF-8 XML
// text or as Base64 text, and a key can carry arbitrary bytes (a whole file) as Base64 text.
//
//   #include <quorel/Quorel.h>   // C++20; CMake: Quorel::quorel, or pkg-config quorel
//
//   quorel::TQuorel Store("settings.quorel");          // loads the file when it exists
//   Store.Section("Window").WriteInteger("Width", 640);
//   std::int64_t Width = Store.Section("Window").ReadInteger("Width", 800);
//   if (!Store.SaveToFile("")) std::cerr << Store.LastError() << '\n';
//
// Text is std::string holding UTF-8; names and values are compared byte by byte.
//
// Errors: loads (from a file, a stream or text) and file saves never throw; they return false
// and LastError() says why. Everything else reports failure by exception: std::out_of_range for a
// position outside a list, std::runtime_error with a message a person can act on otherwise.
//
// Hostile input: a load works in time O(n log n) at worst in the document whatever its names
// (names are hashed with SipHash-1-3 under a key drawn at random, and names that collide all the
// same are kept in a tree), checks a container's checksum, and takes at most three times the
// document's size in UTF-16 and 64 MiB, the store it fills included; a document that would need
// more (millions of elements in a small container, say) is refused, naming the limit. Sections
// without keys, which the load's purge would drop, are not made at all.
//
// Sharing a file between processes: a save is atomic (readers see the old file or the new one,
// whole, never a mix) and loads take no lock. Every save (SaveToFile, Sync, the automatic saves)
// takes the file's writers' lock: an exclusive lock (flock) on a lock file beside the file a path
// ends at, named ".<name>.<tag>-lock", which a writer creates exclusively (never through a link)
// with read and write only for those who may write the store, and removes before it lets go. The
// system lets the lock go the moment its holder ends, even when killed. A lock file is waited for
// only when a writer of the store could have made it (its owner is the caller, root, the store's
// or the folder's owner, or a member of the store's group where that group may write it) and it
// lets no one else open it; any other lock file is ignored and the save goes on without the lock,
// so that no reader of the store, no lock on the store or its folder, and no other user of a
// shared folder such as /tmp can hold a save off. What the lock does not guarantee: where a lock
// file was planted, or where someone who may write the folder removes or replaces it, writers are
// not kept apart (a Sync can then lose an update; a save stays atomic). A save waits for the lock
// at most LockTimeout() (10 s unless set), then fails with "the store is being saved by another
// process". SaveToFile writes this store's whole content and so undoes what another process saved
// since this store loaded the file; call Sync() instead wherever another process may change the
// same file: it re-reads the file under the lock (only when it changed) and keeps the other
// changes. LockFile holds the lock across a load, a change and a save. On NFS the lock file is
// created exclusively and locked on the server (NFSv4, or NFSv3 with its lock manager), and the
// store is opened afresh once the lock is held; where a file system has no locks at all, saves go
// unlocked, and Sync can lose an update made between its read and its write. A link is followed
// as the kernel's protected_symlinks would follow it, switched on or not: in a sticky folder anyone
// may write to, only a link of the caller or of the folder's owner. There, another user's file or
// FIFO under the name is refused, not taken over; elsewhere a replaced file keeps its owner,
// group, mode and extended attributes. A store keeps one descriptor of the file it last read or
// wrote open, to know it again.
//
// On Windows, file names are UTF-8 here and UTF-16 toward the system, without the 260-character
// limit. The writers' lock is a byte-range lock (LockFileEx) on a hidden file beside the store
// file, ".<name>.<tag>-lock", made by the first save and left there for good; the system lets it
// go when its holder ends. A store keeps no handle of its file open. A save is refused while
// another program holds the file open without sharing it, and for a file with the read-only
// attribute; it keeps the file's attributes, creation time and access rights.
//
// Lifetimes: a store owns its sections, a section its keys, a key its binary stream. References
// and pointers to sections and keys stay valid until that entry is removed (Clear, Pack, a load,
// or the destruction of its owner). Nothing here is thread-safe; use one store from one thread. A
// load of many megabytes works on threads of its own besides the caller's; they end before it
// returns.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Marks the library's interface: a shared library exports what carries it and hides the rest.
#ifndef QUOREL_API
#define QUOREL_API __attribute__((visibility("default")))
#endif

namespace quorel {

class TQuorel;
class TQuorelSection;
class TQuorelKey;
namespace detail {
template <class TEntry> class TNameIndex;
struct TKeyAccess;
struct TSharing;
class TStoreArena;
// Destroys a key and gives its memory back to its store.
struct TKeyDelete {
  void operator()(TQuorelKey* Key) const noexcept;
};
// Destroys a section and gives its memory back to its store.
struct TSectionDelete {
  void operator()(TQuorelSection* Section) const noexcept;
};
// A section's keys in order: a section of one key keeps it inside itself, more are listed where
// the store keeps its keys.
struct TKeyList {
  union {
    TQuorelKey* One = nullptr;
    TQuorelKey** Many;
  };
  std::uint32_t Size = 0;
  std::uint32_t Capacity = 1; // Many when above 1
  TQuorelKey** Data() { return Capacity > 1 ? Many : &One; }
};
} // namespace detail

// ---------------------------------------------------------------------------------------------
// Streams

// A seekable byte stream with a position and a size that can be set.
class QUOREL_API TStream {
public:
  virtual ~TStream() = default;

  // Copies up to Count bytes from the position into Buffer and advances the position; returns
  // how many bytes were delivered, fewer than Count only at the end.
  virtual std::size_t Read(void* Buffer, std::size_t Count) = 0;
  // Writes Count bytes at the position, growing the stream as needed, and advances the position.
  // Throws std::runtime_error when the bytes cannot be written.
  virtual void Write(const void* Buffer, std::size_t Count) = 0;

  virtual std::size_t Size() const = 0;
  // Truncates or extends (with zero bytes) the content; SetSize(0) empties the stream. A position
  // past the new end moves back to the end.
  virtual void SetSize(std::size_t NewSize) = 0;

  std::size_t Position() const { return FPosition; }
  // Any position may be set; a Write past the end fills the gap with zero bytes.
  void SetPosition(std::size_t NewPosition) { FPosition = NewPosition; }

protected:
  std::size_t FPosition = 0;
};

// The most TMemoryStream::LoadFromFile reads from anything but a regular file: 2 GiB - 1 bytes,
// the largest document a store can save in its container.
inline constexpr std::size_t MaxReadSize = 0x7FFFFFFF;

// Content held in memory. Every change of content bumps ChangeCount(), so that a holder of the
// bytes can tell cheaply whether they changed since it last looked.
class QUOREL_API TMemoryStream : public TStream {
public:
  TMemoryStream() = default;
  TMemoryStream(const TMemoryStream&) = delete;
  TMemoryStream& operator=(const TMemoryStream&) = delete;

  std::size_t Read(void* Buffer, std::size_t Count) override;
  void Write(const void* Buffer, std::size_t Count) override;
  std::size_t Size() const override { return FData.size(); }
  void SetSize(std::size_t NewSize) override;

  // Empties the stream and sets the position to 0.
  void Clear();
  // Replaces the content with the whole file and sets the position to 0. Of anything but a
  // regular file (a FIFO, a device, a pipe) it reads at most MaxReadSize bytes. Throws
  // std::runtime_error naming the file and the reason when it cannot be read, holds more than
  // that, or memory runs out.
  void LoadFromFile(const std::string& FileName);
  // Creates or replaces a regular file with the whole content, atomically, as TQuorel::SaveToFile
  // does (hard links are split, a read-only file is refused). An existing FIFO or character
  // device, and /dev/stdout, /dev/stderr or /dev/fd/N, are written into as a plain stream, as
  // "cat > FileName" would (a descriptor where it stands, appending when opened so). Throws
  // std::runtime_error naming the file and the reason.
  void SaveToFile(const std::string& FileName) const;

  // Read-only views of the content; valid until the next change.
  std::span<const std::uint8_t> Bytes() const { return FData; }
  std::string_view View() const {
    return {reinterpret_cast<const char*>(FData.data()), FData.size()};
  }
  std::uint64_t ChangeCount() const { return FChangeCount; }
  // Makes room for Capacity bytes without changing the content.
  void Reserve(std::size_t Capacity);

private:
  std::vector<std::uint8_t> FData;
  std::uint64_t FChangeCount = 0;
};

// Content that is a text string. Created positioned at the start of its text. A write sets the
// text's length to the write position plus the bytes written (whatever stood after is dropped).
class QUOREL_API TStringStream : public TStream {
public:
  explicit TStringStream(std::string Text = {}) : FText(std::move(Text)) {}

  std::size_t Read(void* Buffer, std::size_t Count) override;
  void Write(const void* Buffer, std::size_t Count) override;
  std::size_t Size() const override { return FText.size(); }
  void SetSize(std::size_t NewSize) override;

  const std::string& DataString() const { return FText; }
  // Makes room for Capacity characters without changing the text.
  void Reserve(std::size_t Capacity);
  // Moves the text out, leaving the stream empty at position 0.
  std::string TakeDataString();

private:
  std::string FText;
};

// ---------------------------------------------------------------------------------------------
// Line-break escapes. CR and LF in names and values are written as the character data "&#xD;"
// and "&#xA;" so that they survive the XML document unchanged.

inline constexpr std::array<char, 2> LineBreakChars = {'\r', '\n'};
inline constexpr std::array<std::string_view, 2> LineBreakEscapes = {"&#xD;", "&#xA;"};

// S with every CR replaced by "&#xD;", then every LF replaced by "&#xA;".
QUOREL_API std::string EncodeLineBreaks(std::string_view S);
// S with every "&#xD;" replaced by CR, then every "&#xA;" by LF; letter case is ignored, so
// "&#xd;" and "&#XD;" count too.
QUOREL_API std::string DecodeLineBreaks(std::string_view S);

// ---------------------------------------------------------------------------------------------
// Names in messages. Every message that names a section, a key or an attribute shows the name
// through QuoteName: whole, however long or strange, and with nothing in it that a terminal would
// act on.

// Name in double quotes, with '"' and '\' escaped by '\', NUL as \0, tab, CR and LF as \t, \r
// and \n, every other control character (C0, DEL and C1) and every byte that is not part of a
// UTF-8 character as \xNN; every other character as it is.
QUOREL_API std::string QuoteName(std::string_view Name);

// ---------------------------------------------------------------------------------------------
// The compressed container: "ZL", the uncompressed length as a 32-bit little-endian signed
// integer, then a zlib stream (RFC 1950) of the document at level 9.

inline constexpr std::string_view ContainerMagic = "ZL";

// Writes the container of Source's whole content into Dest, replacing Dest's content. Throws
// std::runtime_error when the content is larger than the length field can hold (2 GiB - 1).
QUOREL_API void CompressStream(TMemoryStream& Source, TStream& Dest);
// Fills Dest with the content of the container in Source, inflating at most the declared length
// (bytes after the end of the zlib stream are ignored). Returns false and leaves Dest untouched
// when Source does not start with a container header declaring a length above 0. Throws
// std::runtime_error when the zlib data is corrupt. Memory grows with the data actually inflated,
// never with the declared length alone.
QUOREL_API bool DecompressStream(TStream& Source, TMemoryStream& Dest);

// ---------------------------------------------------------------------------------------------
// Base64 (RFC 4648 standard alphabet, "=" padding, one line). Decoding is lenient and never
// fails: bytes outside the alphabet, "=" included, are skipped.

inline constexpr std::string_view Base64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Value 0 to 63 of each alphabet character; 255 for every byte to skip.
extern QUOREL_API const std::array<std::uint8_t, 256> Base64DecodeTable;

// Decoder state carried across blocks.
struct TBase64DecodeState {
  std::uint32_t Bits = 0; // pending bits, most recent in the low end
  int Needed = 4;         // characters still needed to complete a group of four
};

// ((N + 2) / 3) * 4: the characters for N bytes, padding included.
constexpr std::size_t Base64EncodedLength(std::size_t N) {
  return (N + 2) / 3 * 4;
}
// Writes Base64EncodedLength(Len) characters for Len bytes into Out.
QUOREL_API void Base64EncodeBlock(const std::uint8_t* Data, std::size_t Len, char* Out);
// Appends the Base64 text of Source, from its position to its end, to Dest.
QUOREL_API void Base64EncodeStream(TStream& Source, TStringStream& Dest);
// Decodes Len characters, appending whole bytes to Out (room for Len * 3 / 4 + 3 bytes);
// returns the number of bytes written.
QUOREL_API std::size_t Base64DecodeBlock(const char* Chars, std::size_t Len, std::uint8_t* Out,
                                         TBase64DecodeState& State);
// Writes the 0, 1 or 2 bytes a partial final group yields; returns their number.
QUOREL_API std::size_t Base64DecodeFinish(std::uint8_t* Out, TBase64DecodeState& State);
// Decodes the text of Source from its position to its end into Dest at Dest's position.
QUOREL_API void Base64DecodeStream(TStringStream& Source, TStream& Dest);

// ---------------------------------------------------------------------------------------------
// Programs. What a command-line program needs to pass file names and bytes through unchanged on
// every system the store runs on; the store itself needs none of it.

// The program's arguments as UTF-8, Argv[0] first. On Windows they are read from the system in
// UTF-16, so that names outside the console's code page arrive whole; elsewhere they are Argv.
QUOREL_API std::vector<std::string> ProgramArguments(int Argc, char** Argv);
// Puts standard input and output in binary mode where the system has another (Windows: no CR
// added before LF, no Ctrl+Z taken for the end), and has a console show the program's UTF-8
// text as such until the program ends.
QUOREL_API void UseBinaryStandardStreams();

// ---------------------------------------------------------------------------------------------
// The store

// A key: a name and a text value, optionally carrying binary content.
class QUOREL_API TQuorelKey {
public:
  ~TQuorelKey();
  TQuorelKey(const TQuorelKey&) = delete;
  TQuorelKey& operator=(const TQuorelKey&) = delete;

  const std::string& Name() const { return FName; }
  TQuorelSection& Section() const;

  // The value. When the key holds binary content (a non-empty AsStream), the value is first set
  // to BinaryValuePrefix followed by the Base64 text of that content; the text is cached, so an
  // unchanged stream is not encoded again.
  std::string AsString();
  // Stores a new text value and drops any binary content.
  void SetAsString(std::string Value);
  // The binary content, created on first request and filled from a value of the form
  // BinaryValuePrefix + Base64 text (blanks around it allowed); empty for any other value. Read,
  // replace or extend it as you like; the key keeps ownership. The reference stays valid until
  // SetAsString or the key's destruction. Emptying it makes AsString return the last text again.
  TMemoryStream& AsStream();

private:
  friend class TQuorelSection;
  friend struct detail::TKeyAccess;
  TQuorelKey(TQuorelSection& Section, std::string_view Name);
  // The value, folded like AsString but without a copy; valid until the next change of the key.
  std::string_view Value();
  // The text as stored, and storing it: inside the key when it is short.
  std::string_view Text() const;
  void SetText(std::string&& Text);
  void SetText(std::string_view Text);
  struct TExtra;
  TExtra* ExtraIfAny() const {
    return FLink & ExtraBit ? reinterpret_cast<TExtra*>(FLink & ~LinkBits) : nullptr;
  }
  TExtra& Extra();
  // Drops the TExtra when it holds nothing any more.
  void TrimExtra();
  // Whether Text is kept inside the key.
  static bool FitsInside(std::string_view Text);
  TMemoryStream* Stream() const;

  // The text inside the key, when it is short: its bytes, then zero bytes to the end.
  std::size_t ShortTextSize() const;
  bool Changed() const { return FLink & ChangedBit; }
  void SetChanged(bool Changed) { FLink = (FLink & ~ChangedBit) | (Changed ? ChangedBit : 0); }

  // A key is one cache line, all of which a lookup reads: the name, the text when it is short,
  // and the link to the section. What only some keys need (a longer text, binary content) lives
  // apart, in a TExtra, which the link then points to and which holds the section instead.
  static constexpr std::size_t ShortTextCapacity = 24;
  // The bits of FLink: it points to the TExtra; the key was written since the store's last
  // load, save or sync; all the bits a pointer of either kind leaves free.
  static constexpr std::uintptr_t ExtraBit = 1;
  static constexpr std::uintptr_t ChangedBit = 2;
  static constexpr std::uintptr_t LinkBits = 7;
  alignas(64) std::string FName;
  // Unless the TExtra holds the text: a text of at most ShortTextCapacity bytes that does not end
  // in a zero byte, which is what tells its size, and zero bytes after it.
  char FShortText[ShortTextCapacity] = {};
  std::uintptr_t FLink; // the TQuorelSection, or the TExtra; and the bits above
};

// The marker that starts a value holding binary content; matched case-sensitively.
inline constexpr std::string_view BinaryValuePrefix = "?BASE64?";

// A section: a name and an ordered list of keys.
class QUOREL_API TQuorelSection {
public:
  ~TQuorelSection();
  TQuorelSection(const TQuorelSection&) = delete;
  TQuorelSection& operator=(const TQuorelSection&) = delete;

  const std::string& Name() const { return FName; }
  TQuorel& Owner() const { return *FOwner; }

  int KeyCount() const { return static_cast<int>(FKeys.Size); }
  // The key at Index (0-based). Throws std::out_of_range "List index out of bounds (Index)".
  TQuorelKey& Keys(int Index);
  // The first key whose name matches (see TQuorel::IgnoreCase), or a new empty key of that name
  // appended at the end.
  TQuorelKey& Key(std::string_view Name);
  // The first key whose name matches, or nullptr. Never creates.
  TQuorelKey* FindKey(std::string_view Name);
  // Appends a new empty key without looking for one of the same name.
  TQuorelKey& AddKey(std::string_view Name);

  // Key(Name).AsString(): reading a missing key creates it empty and returns "".
  std::string ReadString(std::string_view Name);
  // Key(Name).SetAsString(Value). The empty text deletes the key at the next Pack.
  void WriteString(std::string_view Name, std::string Value);

  // Typed values, kept as text. The readers never create a key and never throw. A missing key
  // or an empty value gives Default; so do, for the integer, boolean and float readers, binary
  // content and text not of the type (or out of range), while ReadString gives binary content
  // as its BinaryValuePrefix text, as AsString does. Blanks (space and control characters)
  // around the text are ignored by those three; no locale is consulted.

  // The value of the first matching key, or Default when there is none or its value is empty.
  std::string ReadString(std::string_view Name, std::string_view Default);
  // An integer: optional sign, then decimal digits or "0x"/"0X" and hexadecimal digits.
  std::int64_t ReadInteger(std::string_view Name, std::int64_t Default);
  // Writes Value in decimal, "-" for a negative one.
  void WriteInteger(std::string_view Name, std::int64_t Value);
  // "1", "true", "yes", "on" are true; "0", "false", "no", "off" false; letters in any case.
  bool ReadBool(std::string_view Name, bool Default);
  // Writes "1" or "0".
  void WriteBool(std::string_view Name, bool Value);
  // A number with "." as its decimal point and an optional exponent, or "inf" or "nan".
  double ReadFloat(std::string_view Name, double Default);
  // Writes the shortest text that reads back as exactly Value, with "." as its decimal point.
  void WriteFloat(std::string_view Name, double Value);

  // Removes the keys whose value is empty.
  void Pack();
  // Removes every key.
  void Clear();

private:
  friend class TQuorel;
  friend struct detail::TKeyAccess;
  friend struct detail::TSectionDelete;
  TQuorelSection(TQuorel& Owner, std::string_view Name);
  // A new key at the end of the list, not yet in the index.
  TQuorelKey* AppendKey(std::string_view Name);
  // Room in the list for Count keys in all.
  void ReserveList(std::size_t Count);
  detail::TNameIndex<TQuorelKey>& Index();
  // Makes the index of the keys, which a section has from its second key on.
  void MakeIndex();
  // The text value of the first matching key without creating it or encoding binary content;
  // empty when there is no such key or it holds binary content.
  std::string_view PlainText(std::string_view Name);
  // Programs tend to read a section's keys in the order they were written: for the readers, the
  // key after the one last read this way answers without hashing when it has the name asked for
  // and no two keys share a name. Where the reads stand is kept with the index, as only a section
  // of several keys has one to spare.
  TQuorelKey* NextInOrder(std::string_view Name);
  // Follows a reader who found Key through the index: the next read in order may look there.
  void NoteRead(const TQuorelKey* Key);

  TQuorel* FOwner;
  detail::TKeyList FKeys; // owned
  std::string FName;
  // The index of the keys, where the keys live; made for the second key, so that a section of
  // one key (which a lookup compares at once) has none.
  detail::TNameIndex<TQuorelKey>* FKeyIndex = nullptr;
};

// The store: an ordered list of sections, three options, and the file it belongs to.
class QUOREL_API TQuorel {
public:
  // A store with the default options. When FileName is not empty it becomes the store's file and
  // is loaded as LoadFromFile does (a missing file starts an empty store; see LastError()).
  explicit TQuorel(const std::string& FileName = "");
  // With AutoSave on, saves to the current file first (see AutoSave for when it does not).
  ~TQuorel();
  TQuorel(const TQuorel&) = delete;
  TQuorel& operator=(const TQuorel&) = delete;

  int SectionCount() const { return static_cast<int>(FSections.size()); }
  // The section at Index (0-based). Throws std::out_of_range "List index out of bounds (Index)".
  TQuorelSection& Sections(int Index);
  // The last section whose name matches, or a new empty section of that name appended at the end.
  TQuorelSection& Section(std::string_view Name);
  // The last section whose name matches, or nullptr. Never creates.
  TQuorelSection* FindSection(std::string_view Name);
  // Appends a new empty section without looking for one of the same name.
  TQuorelSection& AddSection(std::string_view Name);

  // Removes every section.
  void Clear();
  // Removes empty keys, then sections left without keys. Every save packs first.
  void Pack();

  // The current file; empty when the store has none.
  const std::string& FileName() const { return FFileName; }

  // Save to the current file when the store is destroyed and at once when switched on; default
  // true. Protects data: after a load that failed on something that exists (an unreadable or
  // damaged file, text that is not a store), these automatic saves write nothing until an explicit
  // SaveToFile or a later successful load.
  //
  // An automatic save (the destructor, SetAutoSave(true), SetCompress with AutoSave on) saves the
  // way Sync() does, not the way SaveToFile does: under the writers' lock it lays this store's own
  // changes over the file as it is now, so a store that changed nothing keeps what other
  // processes saved meanwhile, and one that changed some keys keeps theirs beside its own. Only
  // after Clear or a load from a stream or text does the store's content replace the file's.
  // SetAutoSave and SetCompress return false when their save failed (LastError() says why; the
  // option is set all the same); the destructor cannot report a failure, so call Sync() first
  // where one matters.
  bool AutoSave() const { return FAutoSave; }
  bool SetAutoSave(bool Value);
  // Names match regardless of the case of "a" to "z" (other bytes always match exactly); read at
  // each lookup, so switching it acts at once; default true.
  bool IgnoreCase() const { return FIgnoreCase; }
  void SetIgnoreCase(bool Value) { FIgnoreCase = Value; }
  // Save in the compressed container; a load sets it from what it found. Switching it with
  // AutoSave on rewrites the current file at once in the new form; default false.
  bool Compress() const { return FCompress; }
  bool SetCompress(bool Value);

  // Replaces the content with the file's. A non-empty FileName becomes the current file first;
  // "" reloads the current file (or just empties a store without one). Returns true when the
  // whole file was read. A missing file leaves an empty store and returns false, but it is the
  // ordinary start of a new store, not a failure that protects the file (see AutoSave).
  bool LoadFromFile(const std::string& FileName);
  // Packs, then saves to the file, replacing it atomically; a failed save leaves the old file as
  // it was. A non-empty FileName becomes the current file first; "" saves to the current file
  // (and succeeds doing nothing without one). Returns true when the file was written and it, its
  // new name and the folder entry are on disk.
  //
  // The new file is written beside the old one and renamed over it; it keeps the old file's
  // owner and group (where the user may set them), permission bits (setuid, setgid and sticky
  // included) and extended attributes (ACLs among them; those the file system or user cannot set
  // are skipped), and no one the old file kept out can read it at any moment. Because the file
  // is replaced, a hard link to the old file keeps the old content: links are split. A symbolic
  // link is followed and its target replaced. Refused, with the file left as it is: a target
  // that is not a regular file (a folder, a FIFO, a device, a socket) and one its owner made
  // read-only (no owner write permission, as QSaveFile refuses). A save killed at any moment
  // leaves the old or the new file; where the file system has no unnamed temporary files
  // (O_TMPFILE) it may also leave a temporary file named after the target, which the next save
  // of that target removes. The save holds the writers' lock (see Sharing above) and forgets the
  // changes that Sync would have merged.
  bool SaveToFile(const std::string& FileName);
  // Replaces the content with the document (plain or in the container) read from the stream's
  // start. Returns true when it was read completely; on failure the store keeps what was read
  // before the failure. The document must be well-formed XML 1.0 without a DOCTYPE, but for two
  // things taken on purpose: control characters and references to them ("&#1;"), which the writer
  // writes so, and a reference to an entity no DOCTYPE declares ("&nbsp;"), which stays the text
  // it is and is saved back as such. A stream that throws, whatever it throws, fails the load like
  // any other failure.
  bool LoadFromStream(TStream& Stream);
  // Packs, then writes the store at Stream's position 0: the UTF-16 document, the container when
  // Compress is on, or the UTF-8 text form into a TStringStream. Throws std::runtime_error when a
  // name or value cannot be written faithfully (not UTF-8, or holding a NUL).
  void SaveToStream(TStream& Stream);

  // The store as text: UTF-8 XML whose lines end in CR LF or, with Compress on, SaveToBase64().
  // Throws like SaveToStream.
  std::string SaveToString();
  // The Base64 text of what SaveToStream writes to a memory stream. Throws like SaveToStream.
  std::string SaveToBase64();
  // Loads XML text or, when the first non-blank character is not "<", Base64 text. Blank text
  // empties the store. Returns false as LoadFromStream does. The file name stays. The text may be
  // one of this store's own names.
  bool LoadFromString(const std::string& Text);
  // Loads Base64 text or, when the first non-blank character is "<", XML text.
  bool LoadFromBase64(const std::string& Text);

  // Saves the store's changes into the file as it is now, keeping what other processes changed.
  // Under the writers' lock: when the file changed since this store last read or wrote it (size,
  // modification time or identity differ), reads it again; then applies this store's changes
  // since its last load, save or sync (keys written, binary content included, and keys and
  // sections emptied), keeps everything else from the file, saves as SaveToFile does, and takes
  // what it wrote as its own content. For a key both sides changed, this store's change wins; keys
  // new to the file are appended, in find-or-add order. After Clear or a load from a stream or
  // text, the store's content replaces the file's as with SaveToFile. Returns false with
  // LastError() when the file does not load completely (it is not written then) or the save
  // fails; the store keeps its changes for a later Sync. When the file had to be read again,
  // references to sections and keys are invalid afterwards, as after a load. Without a current
  // file it succeeds doing nothing. When the file did not change, costs what SaveToFile("") does.
  bool Sync();
  // Whether the current file changed since this store last read or wrote it, so that Refresh
  // would read it again; always false while the store's content is to replace the file's (after
  // Clear, a load from a stream or text, or a failed load) and without a current file.
  bool FileChanged();
  // When FileChanged(), reads the file again and lays this store's unsaved changes over it as
  // Sync does, but writes nothing: the changes stay unsaved, for a later save. Returns false with
  // LastError() when the file does not load completely; the store is unchanged then. References
  // to sections and keys are invalid afterwards when the file was read.
  bool Refresh();
  // Takes the writers' lock of FileName (the current file when empty) and holds it across
  // loads, SaveToFile and Sync of that file until UnlockFile or the store's destruction, so that
  // a load, a change and its save are one step for other writers. Returns false with LastError()
  // when the lock was not free within LockTimeout().
  bool LockFile(const std::string& FileName);
  void UnlockFile();
  // How long a save or LockFile waits for another process's save; default 10 seconds.
  std::chrono::milliseconds LockTimeout() const;
  void SetLockTimeout(std::chrono::milliseconds Timeout);

  // Why the last load or save failed; cleared by every load and save.
  const std::string& LastError() const { return FLastError; }

private:
  friend class TQuorelSection;
  friend struct detail::TKeyDelete;
  friend struct detail::TSectionDelete;
  friend struct detail::TKeyAccess;
  // A new section at the end of the list, not yet in the index.
  TQuorelSection* AppendSection(std::string_view Name);
  // The automatic save: as Sync, when AutoSave is on and no failed load holds it back.
  bool AutoSaveNow();
  // Saves under the writers' lock, merging with the file first when Merge is set.
  bool SaveShared(bool Merge);
  // Reads the file again and lays this store's changes over it; throws saying what is wrong.
  void MergeWithFile();
  // The sharing state, made on first use.
  detail::TSharing& Sharing();
  // Starts tracking changes afresh.
  void ForgetChanges();
  // Records a key written since the last sync that Pack removed.
  void NoteRemovedKey(const TQuorelSection& Section, const TQuorelKey& Key);
  // Records a section emptied by Clear.
  void NoteClearedSection(const TQuorelSection& Section);
  // Reads the bytes of a plain document or a container; throws saying what is wrong.
  void ReadBytes(std::span<const std::uint8_t> Bytes);
  // Reads the current file, plain or packed; throws saying what is wrong.
  void ReadFile();
  // SaveToStream without the Pack, for a caller that packed already.
  void WriteStream(TStream& Stream);
  // Ends a load: on failure records the reason and protects the file from automatic saves.
  bool FinishLoad(bool Complete, std::string Reason);

  // Where the sections and their keys live, declared first to outlive them; goes with the
  // sections when Sync swaps them.
  std::unique_ptr<detail::TStoreArena> FKeyArena;
  std::vector<std::unique_ptr<TQuorelSection, detail::TSectionDelete>> FSections;
  std::string FFileName;
  bool FAutoSave = true;
  bool FIgnoreCase = true;
  bool FCompress = false;
  bool FProtected = false; // the last load failed on something that exists
  std::string FLastError;
  std::unique_ptr<detail::TNameIndex<TQuorelSection>> FIndex;
  std::unique_ptr<detail::TSharing> FSharing;
};

// ---------------------------------------------------------------------------------------------
// Requests to end the process

// From the first call on, the requests to end the process that a desktop or a shell sends
// (SIGTERM, SIGHUP and SIGINT) no longer end it at once: each one makes the returned descriptor
// readable, so that an event loop watching it can end the program in order, saving its stores
// first. Returns the same descriptor on every call, or -1 when it cannot be made (the requests
// then end the process as before). Call it from the main thread, before other threads start.
QUOREL_API int WatchStopRequests();
// The next request that arrived (the signal's number), or 0 when none is waiting; never blocks.
QUOREL_API int TakeStopRequest();

} // namespace quorel
