// The parsed form of an ini file, and the two pure functions over bytes that the cache is built on: the
// parse of a file's bytes into a tree, and the rewrite of a file's bytes with the tree's marked changes.
//
// Names are found through radix trees keyed by the case-folded name (A-Z to a-z, nothing else folded);
// each entry keeps the spelling found in the file. Sections and keys also stay in file order in vectors,
// because the lists must come out in file order and a radix tree gives byte order.
//
// Nothing here is thread-safe: the cache guards a tree with its table lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// ---- Case folding ---------------------------------------------------------------------------------------

// A name with A-Z folded to a-z. Names up to 24 bytes are folded in the object's own buffer (on the stack
// of a lookup); longer ones on the heap, which the short names of real ini files never need.
class KR_IniFoldedName {
 public:
  explicit KR_IniFoldedName(std::string_view name);
  KR_IniFoldedName(const KR_IniFoldedName&) = delete;
  KR_IniFoldedName& operator=(const KR_IniFoldedName&) = delete;
  std::string_view view() const noexcept { return {data_, size_}; }

 private:
  static constexpr std::size_t kInline = 24;
  char inline_[kInline];
  std::string heap_;
  const char* data_;
  std::size_t size_;
};

inline char KR_IniFoldChar(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// ---- Radix tree -----------------------------------------------------------------------------------------

// Maps byte strings (the folded names) to indexes. Nodes live in one vector and refer to each other by
// position, so a tree copies and moves as a value. Entries are never deleted one by one: removal is a mark
// on the entry, and a reload builds a new tree.
class KR_IniRadixTree {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  KR_IniRadixTree();
  // The index stored for `key`, or kNone.
  uint32_t Find(std::string_view key) const noexcept;
  // Stores `value` for `key` unless the key is there already; returns the index now stored for it.
  uint32_t Insert(std::string_view key, uint32_t value);
  void Clear();

 private:
  struct Node {
    std::string label;               // the bytes of the edge leading here
    uint32_t value = kNone;          // index stored for the path ending here
    std::vector<uint32_t> children;  // node positions, ordered by the first byte of their labels
  };
  // The child of `node` whose label starts with `c`, or kNone; *slot gets where it is or would go.
  uint32_t Child(uint32_t node, unsigned char c, std::size_t* slot) const noexcept;

  std::vector<Node> nodes_;  // nodes_[0] is the root, with an empty label
};

// ---- Lines ----------------------------------------------------------------------------------------------

// One line of an ini file as the parser sees it. Offsets are within `text`.
struct KR_IniLine {
  enum Kind { kComment, kSection, kKey, kMalformed };
  Kind kind = kComment;
  std::string_view text;        // the line without its ending
  std::string_view eol;         // "\r\n", "\n", "\r", or "" for a last line without one
  std::size_t indent = 0;       // bytes of blanks and char 26 before the content
  std::string_view name;        // the section name, or the key without trailing blanks
  std::size_t sep_begin = 0;    // key lines: the separator (blanks, '=', blanks) ...
  std::size_t value_begin = 0;  // ... ends where the value as written starts
  std::size_t value_end = 0;    // end of the value as written (quotes included); trailing text follows
  std::string_view value;       // the value as read (quotes removed)
};

// Reads the line starting at *pos of `bytes` and moves *pos past its ending. False at the end.
bool KR_IniNextLine(std::string_view bytes, std::size_t* pos, KR_IniLine* line);

// The ending of the first line of `bytes`, or "\r\n" when it has none.
std::string_view KR_IniFileEol(std::string_view bytes) noexcept;

// ---- The tree -------------------------------------------------------------------------------------------

inline constexpr uint8_t KR_INI_CHANGED = 1;  // key: value set by a write, not yet on disk
inline constexpr uint8_t KR_INI_REMOVED = 2;  // key or section: removed by a write, not yet on disk
inline constexpr uint8_t KR_INI_ADDED = 4;    // section: created by a write, not yet on disk

struct KR_IniKey {
  std::string name;  // as spelled in the file (or by the write that added it)
  std::string value;
  uint8_t marks = 0;
};

struct KR_IniSection {
  std::string name;
  uint8_t marks = 0;
  std::vector<KR_IniKey> keys;  // file order, new keys last
  KR_IniRadixTree index;        // folded key name -> position in keys
};

class KR_IniTree {
 public:
  // Replaces the contents with the parse of `bytes` (no marks).
  void Parse(std::string_view bytes);
  void Clear();

  // Live (not removed) entries, or null. The names need not be folded.
  const KR_IniSection* FindSection(std::string_view name) const noexcept;
  const KR_IniKey* FindKey(const KR_IniSection& section, std::string_view name) const noexcept;
  // As above, removed entries included, by folded name; the rewrite needs the marks.
  const KR_IniSection* FindSectionFolded(std::string_view folded) const noexcept;
  const KR_IniKey* FindKeyFolded(const KR_IniSection& section, std::string_view folded) const noexcept;

  // Edits that mark what the next rewrite must do. Each returns true when the tree changed (a write of
  // the value already there, or a removal of something missing, changes nothing).
  bool Set(std::string_view section, std::string_view key, std::string_view value);
  bool RemoveKey(std::string_view section, std::string_view key);
  bool RemoveSection(std::string_view section);

  // True when some edit has not reached the disk.
  bool Pending() const noexcept { return pending_; }
  // Applies the pending edits of `older` (a tree of an earlier read of the same file) to this one, so
  // that a reload does not lose changes not yet written.
  void Replay(const KR_IniTree& older);

  const std::vector<KR_IniSection>& sections() const noexcept { return sections_; }

 private:
  KR_IniSection* Section(std::string_view folded) noexcept;

  std::vector<KR_IniSection> sections_;  // file order, new sections last
  KR_IniRadixTree index_;                // folded section name -> position in sections_
  bool pending_ = false;
};

// ---- Rewrite --------------------------------------------------------------------------------------------

// True when a value must be written between double quotes to read back as it is: it starts or ends with a
// blank, or it has 2 or more characters and starts and ends with the same quote character.
bool KR_IniValueNeedsQuotes(std::string_view value) noexcept;

// Whether names and values would read back as written (see KR_InifileWriteString).
bool KR_IniSectionNameWritable(std::string_view name) noexcept;
bool KR_IniKeyNameWritable(std::string_view name) noexcept;
bool KR_IniValueWritable(std::string_view value) noexcept;

// The new bytes of a file whose current bytes are `old`, with the marked edits of `tree` applied:
//   - lines the edits do not touch are copied byte for byte; later occurrences of a section (its header
//     and key lines) and of a key within a section are dropped;
//   - a changed key keeps its line's indentation, spelling, separator, trailing blanks and ending around
//     the new value; a removed key's line, and a removed section's header and key lines, are left out
//     (comment and malformed lines inside them stay: they may describe what follows);
//   - keys added to a section that is in the file go right after its last key line (after the header when
//     it has none), ahead of the blank and comment lines that usually introduce the next section; keys of
//     the empty-named section that is not in the file go at the top; new sections go at the end;
//   - new lines take their indentation, separator and trailing blanks from the last key line read before
//     them (defaults "  ", "=", ""), and the ending of the file's first line (default "\r\n").
std::string KR_IniRewrite(std::string_view old, const KR_IniTree& tree);
