/*
 * Keeps a parsed ini file as a tree and writes changes back into its original text.
 * KR_IniFoldedName folds names for comparison, and KR_IniRadixTree maps folded names to indexes
 * into vectors, both for the sections of a KR_IniTree and for the keys of each section.
 * KR_IniNextLine cuts bytes into lines that Analyse classifies, and Parse builds the tree from
 * them, keeping the first occurrence of each name. Set, RemoveKey and RemoveSection mark entries
 * as added, changed or removed instead of deleting them, and Replay carries those marks onto
 * another tree. KR_IniRewrite walks the old text again, copying every line it need not change and
 * applying the marks.
 */
#include "kr_inifile_radixtree.h"

#include <algorithm>
#include <cstring>

// ---- Case folding ---------------------------------------------------------------------------------------

KR_IniFoldedName::KR_IniFoldedName(std::string_view name) : size_(name.size()) {
  // Names longer than kInline characters are folded into heap_, shorter ones into the inline
  // buffer; data_ points at whichever was used.
  char* dst = inline_;
  if (name.size() > kInline) {
    heap_.resize(name.size());
    dst = heap_.data();
  }
  for (std::size_t i = 0; i < name.size(); ++i)
    dst[i] = KR_IniFoldChar(name[i]);
  data_ = dst;
}

// ---- Radix tree -----------------------------------------------------------------------------------------

KR_IniRadixTree::KR_IniRadixTree() {
  // Node 0 is the root, with an empty label; Find and Insert start there, and its value belongs to
  // the empty key.
  nodes_.emplace_back();
}

void KR_IniRadixTree::Clear() {
  // The root is put back at once, because every walk starts at node 0.
  nodes_.clear();
  nodes_.emplace_back();
}

// Children are sorted by the first byte of their labels, and no two share a first byte, so a
// binary search on that byte finds the only edge that can match. On a miss *slot is where a child
// with that byte belongs, which Insert uses to keep the order.
uint32_t KR_IniRadixTree::Child(uint32_t node, unsigned char c, std::size_t* slot) const noexcept {
  const std::vector<uint32_t>& kids = nodes_[node].children;
  std::size_t lo = 0, hi = kids.size();
  while (lo < hi) {
    std::size_t mid = (lo + hi) / 2;
    unsigned char m = static_cast<unsigned char>(nodes_[kids[mid]].label[0]);
    if (m == c) {
      *slot = mid;
      return kids[mid];
    }
    if (m < c) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  *slot = lo;
  return kNone;
}

// Follows edges while their whole labels match the rest of the key; when the key ends exactly at a
// node, that node's value is returned.
uint32_t KR_IniRadixTree::Find(std::string_view key) const noexcept {
  uint32_t node = 0;
  std::size_t i = 0;
  for (;;) {
    if (i == key.size()) return nodes_[node].value;
    std::size_t slot;
    uint32_t child = Child(node, static_cast<unsigned char>(key[i]), &slot);
    if (child == kNone) return kNone;
    const std::string& label = nodes_[child].label;
    // Example: with one edge "sec" below the root, "se" stops inside the label and "sex" differs
    // at its third byte; both give kNone.
    if (key.size() - i < label.size() || std::memcmp(key.data() + i, label.data(), label.size()) != 0) {
      return kNone;
    }
    i += label.size();
    node = child;
  }
}

// Returns the value now stored for the key: `value` when the key was new, the older value when it
// was present. Callers detect a duplicate by comparing the result with what they passed, which is
// how the first occurrence of a name wins.
uint32_t KR_IniRadixTree::Insert(std::string_view key, uint32_t value) {
  uint32_t node = 0;
  std::size_t i = 0;
  for (;;) {
    if (i == key.size()) {
      if (nodes_[node].value == kNone) nodes_[node].value = value;
      return nodes_[node].value;
    }
    std::size_t slot;
    uint32_t child = Child(node, static_cast<unsigned char>(key[i]), &slot);
    if (child == kNone) {
      Node leaf;
      leaf.label.assign(key.substr(i));
      leaf.value = value;
      nodes_.push_back(std::move(leaf));
      uint32_t pos = static_cast<uint32_t>(nodes_.size() - 1);
      // The reference is taken after push_back, which may move every node.
      std::vector<uint32_t>& kids = nodes_[node].children;
      kids.insert(kids.begin() + static_cast<std::ptrdiff_t>(slot), pos);
      return value;
    }
    std::string_view rest = key.substr(i);
    const std::string& label = nodes_[child].label;
    std::size_t common = 0;
    // common is at least 1, since Child matched the first byte.
    while (common < label.size() && common < rest.size() && label[common] == rest[common])
      ++common;
    if (common < label.size()) {
      // Split the edge: a new node takes the shared part and the old child keeps the rest.
      Node mid;
      // Example: an edge "port" met by the key "pos" splits at common 2; the new node takes "po"
      // in the parent's slot, the old child keeps "rt", and the next round adds "s" below "po".
      // The first byte is unchanged, so the parent's order stays sorted.
      mid.label.assign(label, 0, common);
      mid.children.push_back(child);
      nodes_.push_back(std::move(mid));
      uint32_t pos = static_cast<uint32_t>(nodes_.size() - 1);
      nodes_[child].label.erase(0, common);
      nodes_[node].children[slot] = pos;
      child = pos;
    }
    i += common;
    node = child;
  }
}

// ---- Lines ----------------------------------------------------------------------------------------------

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}
constexpr char kCtrlZ = 26;  // end-of-file mark of old DOS editors, found at the start of lines

// sep_begin, value_begin and value_end are set only for key lines; they mark where the separator
// and the raw value (quotes included) lie, so a rewrite can replace just the value.
void Analyse(KR_IniLine* line) {
  std::string_view t = line->text;
  std::size_t i = 0;
  while (i < t.size() && (IsBlank(t[i]) || t[i] == kCtrlZ))
    ++i;
  line->indent = i;
  line->name = {};
  line->value = {};
  if (i == t.size() || t[i] == ';') {
    line->kind = KR_IniLine::kComment;
    return;
  }
  if (t[i] == '[') {
    std::size_t close = t.rfind(']');
    if (close == std::string_view::npos || close < i) {
      line->kind = KR_IniLine::kMalformed;
      return;
    }
    line->kind = KR_IniLine::kSection;
    // Example: "[a]b] ;x" gives the name "a]b"; text after the last ']' is ignored.
    line->name = t.substr(i + 1, close - i - 1);
    return;
  }
  std::size_t eq = t.find('=', i);
  if (eq == std::string_view::npos) {
    line->kind = KR_IniLine::kMalformed;
    return;
  }
  line->kind = KR_IniLine::kKey;
  // Example: "  Port = \"80\" " gives indent 2, name "Port", the separator " = " from sep_begin 6
  // to value_begin 9, a raw value "\"80\"" ending at 13, and the value "80".
  std::size_t key_end = eq;
  while (key_end > i && IsBlank(t[key_end - 1]))
    --key_end;
  line->name = t.substr(i, key_end - i);
  line->sep_begin = key_end;
  std::size_t v = eq + 1;
  while (v < t.size() && IsBlank(t[v]))
    ++v;
  std::size_t e = t.size();
  while (e > v && IsBlank(t[e - 1]))
    --e;
  line->value_begin = v;
  line->value_end = e;
  std::string_view raw = t.substr(v, e - v);
  if (raw.size() >= 2 && (raw[0] == '"' || raw[0] == '\'') && raw.back() == raw[0]) {
    raw = raw.substr(1, raw.size() - 2);
  }
  line->value = raw;
}

}  // namespace

// "\r\n" counts as one ending and a lone '\r' or '\n' as one each, so "\n\r" ends two lines. The
// last line may have an empty eol, and a file ending in a break yields no extra empty line. text
// and eol view into bytes, which must outlive the line.
bool KR_IniNextLine(std::string_view bytes, std::size_t* pos, KR_IniLine* line) {
  std::size_t start = *pos;
  if (start >= bytes.size()) return false;
  std::size_t end = start;
  while (end < bytes.size() && bytes[end] != '\r' && bytes[end] != '\n')
    ++end;
  std::size_t eol_len = 0;
  if (end < bytes.size())
    eol_len = (bytes[end] == '\r' && end + 1 < bytes.size() && bytes[end + 1] == '\n') ? 2 : 1;
  line->text = bytes.substr(start, end - start);
  line->eol = bytes.substr(end, eol_len);
  *pos = end + eol_len;
  Analyse(line);
  return true;
}

// Example: "a\rb" and "a\r" both give "\r"; text without any break gives "\r\n".
std::string_view KR_IniFileEol(std::string_view bytes) noexcept {
  std::size_t end = bytes.find_first_of("\r\n");
  if (end == std::string_view::npos) return "\r\n";
  if (bytes[end] == '\n') return "\n";
  return (end + 1 < bytes.size() && bytes[end + 1] == '\n') ? "\r\n" : "\r";
}

// ---- The tree -------------------------------------------------------------------------------------------

void KR_IniTree::Clear() {
  sections_.clear();
  index_.Clear();
  pending_ = false;
}

// Only headers and key lines build the tree; comments and malformed lines are left to the rewrite,
// which reads the bytes again.
void KR_IniTree::Parse(std::string_view bytes) {
  Clear();
  uint32_t current = KR_IniRadixTree::kNone;  // section taking key lines; kNone inside a repeated one
  bool seen_header = false;
  std::size_t pos = 0;
  KR_IniLine line;
  while (KR_IniNextLine(bytes, &pos, &line)) {
    if (line.kind == KR_IniLine::kSection) {
      seen_header = true;
      KR_IniFoldedName folded(line.name);
      if (index_.Find(folded.view()) != KR_IniRadixTree::kNone) {
        current = KR_IniRadixTree::kNone;
        continue;
      }
      current = static_cast<uint32_t>(sections_.size());
      index_.Insert(folded.view(), current);
      sections_.push_back(KR_IniSection{std::string(line.name), 0, {}, {}});
      continue;
    }
    if (line.kind != KR_IniLine::kKey) continue;
    if (current == KR_IniRadixTree::kNone) {
      // Once a header was seen, keys under a repeated header are skipped instead of opening the
      // empty-named section.
      if (seen_header) continue;
      // The first key line before any header opens the section with the empty name.
      current = static_cast<uint32_t>(sections_.size());
      // A later "[]" header then counts as a repeat of this section.
      index_.Insert("", current);
      sections_.push_back(KR_IniSection{});
    }
    KR_IniSection& section = sections_[current];
    KR_IniFoldedName folded(line.name);
    // pos_key is the index the key gets if it is new; Insert returns it only then.
    uint32_t pos_key = static_cast<uint32_t>(section.keys.size());
    if (section.index.Insert(folded.view(), pos_key) != pos_key) continue;  // a later occurrence
    section.keys.push_back(KR_IniKey{std::string(line.name), std::string(line.value), 0});
  }
}

// The folded lookups and Section also return entries marked removed: the rewrite needs them to
// drop lines, and Set to revive them. FindSection and FindKey hide them.
const KR_IniSection* KR_IniTree::FindSectionFolded(std::string_view folded) const noexcept {
  uint32_t i = index_.Find(folded);
  return i == KR_IniRadixTree::kNone ? nullptr : &sections_[i];
}

const KR_IniKey* KR_IniTree::FindKeyFolded(const KR_IniSection& section,
                                           std::string_view folded) const noexcept {
  uint32_t i = section.index.Find(folded);
  return i == KR_IniRadixTree::kNone ? nullptr : &section.keys[i];
}

const KR_IniSection* KR_IniTree::FindSection(std::string_view name) const noexcept {
  KR_IniFoldedName folded(name);
  const KR_IniSection* s = FindSectionFolded(folded.view());
  return (s && !(s->marks & KR_INI_REMOVED)) ? s : nullptr;
}

const KR_IniKey* KR_IniTree::FindKey(const KR_IniSection& section, std::string_view name) const noexcept {
  KR_IniFoldedName folded(name);
  const KR_IniKey* k = FindKeyFolded(section, folded.view());
  return (k && !(k->marks & KR_INI_REMOVED)) ? k : nullptr;
}

KR_IniSection* KR_IniTree::Section(std::string_view folded) noexcept {
  uint32_t i = index_.Find(folded);
  return i == KR_IniRadixTree::kNone ? nullptr : &sections_[i];
}

// Returns true when the tree changed. Setting a key that is not removed to the value it already
// holds changes nothing and leaves pending_ as it was. A new key is marked changed; an existing
// one loses any removal mark.
bool KR_IniTree::Set(std::string_view section, std::string_view key, std::string_view value) {
  KR_IniFoldedName fs(section);
  bool changed = false;
  KR_IniSection* s = Section(fs.view());
  if (s == nullptr) {
    uint32_t pos = static_cast<uint32_t>(sections_.size());
    sections_.push_back(KR_IniSection{std::string(section), KR_INI_ADDED, {}, {}});
    index_.Insert(fs.view(), pos);
    s = &sections_.back();
    changed = true;
  } else if (s->marks & KR_INI_REMOVED) {
    // Removed and written again: the header stays, the old keys keep their own removal marks.
    s->marks &= static_cast<uint8_t>(~KR_INI_REMOVED);
    changed = true;
  }
  KR_IniFoldedName fk(key);
  uint32_t pos = static_cast<uint32_t>(s->keys.size());
  uint32_t at = s->index.Insert(fk.view(), pos);
  if (at == pos) {
    s->keys.push_back(KR_IniKey{std::string(key), std::string(value), KR_INI_CHANGED});
    changed = true;
  } else {
    KR_IniKey& k = s->keys[at];
    if ((k.marks & KR_INI_REMOVED) || k.value != value) {
      k.value.assign(value);
      k.marks = KR_INI_CHANGED;
      changed = true;
    }
  }
  if (changed) pending_ = true;
  return changed;
}

// Returns false, touching nothing, when the section or key is missing or already removed. The key
// stays in the index with only the removed mark, so a later Set revives the same entry.
bool KR_IniTree::RemoveKey(std::string_view section, std::string_view key) {
  KR_IniFoldedName fs(section);
  KR_IniSection* s = Section(fs.view());
  if (s == nullptr || (s->marks & KR_INI_REMOVED)) return false;
  KR_IniFoldedName fk(key);
  uint32_t at = s->index.Find(fk.view());
  if (at == KR_IniRadixTree::kNone || (s->keys[at].marks & KR_INI_REMOVED)) return false;
  s->keys[at].marks = KR_INI_REMOVED;
  s->keys[at].value.clear();
  pending_ = true;
  return true;
}

// Marking every key as well means a Set that revives the section brings back only the keys it
// writes. An ADDED mark is kept.
bool KR_IniTree::RemoveSection(std::string_view section) {
  KR_IniFoldedName fs(section);
  KR_IniSection* s = Section(fs.view());
  if (s == nullptr || (s->marks & KR_INI_REMOVED)) return false;
  s->marks |= KR_INI_REMOVED;
  for (KR_IniKey& k : s->keys) {
    k.marks = KR_INI_REMOVED;
    k.value.clear();
  }
  pending_ = true;
  return true;
}

// Applies the marks of `older` to this tree in older's order, through Set, RemoveKey and
// RemoveSection; entries of `older` that carry no marks change nothing.
void KR_IniTree::Replay(const KR_IniTree& older) {
  for (const KR_IniSection& s : older.sections_) {
    if (s.marks & KR_INI_REMOVED) {
      // A section still marked removed has every key removed too, since Set clears the section's
      // mark, so nothing else of it needs replaying.
      RemoveSection(s.name);
      continue;
    }
    for (const KR_IniKey& k : s.keys) {
      if (k.marks & KR_INI_REMOVED) {
        RemoveKey(s.name, k.name);
      } else if (k.marks & KR_INI_CHANGED) {
        Set(s.name, k.name, k.value);
      }
    }
    // An added section with no key set is not made by the loop above; it is added here so its
    // header is written.
    if (s.marks & KR_INI_ADDED) {
      KR_IniFoldedName fs(s.name);
      if (Section(fs.view()) == nullptr) {
        uint32_t pos = static_cast<uint32_t>(sections_.size());
        sections_.push_back(KR_IniSection{s.name, KR_INI_ADDED, {}, {}});
        index_.Insert(fs.view(), pos);
        pending_ = true;
      }
    }
  }
}

// ---- Rewrite --------------------------------------------------------------------------------------------

bool KR_IniValueNeedsQuotes(std::string_view v) noexcept {
  // Quotes are needed where reading would change the value: blanks at either end would be trimmed,
  // and a value between matching quotes would lose them. Example: 'x' is written as "'x'" and
  // reads back as 'x'.
  if (v.empty()) return false;
  if (IsBlank(v.front()) || IsBlank(v.back())) return true;
  return v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front();
}

bool KR_IniSectionNameWritable(std::string_view name) noexcept {
  return name.find_first_of("\r\n]") == std::string_view::npos;
}

bool KR_IniKeyNameWritable(std::string_view name) noexcept {
  if (name.find_first_of("\r\n=") != std::string_view::npos) return false;
  // An empty key name passes; it is written as "=value" and reads back as the empty name.
  if (name.empty()) return true;
  char first = name.front();
  if (first == '[' || first == ';' || first == kCtrlZ || IsBlank(first)) return false;
  return !IsBlank(name.back());
}

bool KR_IniValueWritable(std::string_view value) noexcept {
  return value.find_first_of("\r\n") == std::string_view::npos;
}

namespace {

// The layout of a key line around its key and value.
struct KeyStyle {
  // Used until a key line has been read: two blanks, a bare '=', nothing after the value.
  std::string_view indent = "  ";
  std::string_view sep = "=";
  std::string_view trailing = "";
};

void AppendValue(std::string* out, std::string_view value) {
  if (KR_IniValueNeedsQuotes(value)) {
    out->push_back('"');
    out->append(value);
    out->push_back('"');
  } else {
    out->append(value);
  }
}

void AppendKeyLine(std::string* out, const KeyStyle& style, std::string_view name, std::string_view value,
                   std::string_view eol) {
  out->append(style.indent);
  out->append(name);
  out->append(style.sep);
  AppendValue(out, value);
  out->append(style.trailing);
  out->append(eol);
}

bool EndsLine(const std::string& out, std::size_t pos) {
  return pos == 0 || out[pos - 1] == '\n' || out[pos - 1] == '\r';
}

// Inserts whole lines at a line boundary of `out`; a last line without its ending gets one first.
void InsertLines(std::string* out, std::size_t pos, std::string lines, std::string_view eol) {
  if (lines.empty()) return;
  // Example: in "[a]\nx=1" with no final break, adding y=2 gives "[a]\nx=1\ny=2\n" instead of
  // joining y to the x line.
  if (!EndsLine(*out, pos)) lines.insert(0, eol);
  out->insert(pos, lines);
}

// The new key lines of a section: keys set by a write that the file's block of the section did not hold.
std::string NewKeyLines(const KR_IniSection& section, const KR_IniRadixTree* seen, const KeyStyle& style,
                        std::string_view eol) {
  std::string lines;
  for (const KR_IniKey& k : section.keys) {
    // Keys already rewritten in place are skipped through `seen`; with a null `seen`, every set
    // key is listed.
    if (!(k.marks & KR_INI_CHANGED) || (k.marks & KR_INI_REMOVED)) continue;
    if (seen) {
      KR_IniFoldedName fk(k.name);
      if (seen->Find(fk.view()) != KR_IniRadixTree::kNone) continue;
    }
    AppendKeyLine(&lines, style, k.name, k.value, eol);
  }
  return lines;
}

// The run of lines from one section header (or the top of the file) to the next.
struct Block {
  const KR_IniSection* section = nullptr;  // the tree's entry for it, when the tree has one
  bool drop = false;                       // a repeated or removed section: its key lines go
  std::size_t insert_pos = 0;              // where new keys go: after the last key line
  KeyStyle style;                          // of the last key line read before insert_pos
  KR_IniRadixTree seen_keys;               // folded keys met in this block
};

}  // namespace

// New keys of a section go after its last key line, so comments and blank lines closing a block
// stay below them: in "[a]\nx=1\n\n[b]" a new key y lands between x=1 and the blank line. Sections
// of the tree that the file lacks are appended at the end.
std::string KR_IniRewrite(std::string_view old, const KR_IniTree& tree) {
  const std::string_view eol = KR_IniFileEol(old);
  std::string out;
  out.reserve(old.size() + 128);
  KR_IniRadixTree seen_sections;
  KeyStyle last;
  Block block;
  bool in_top = true;  // before the first header: keys there belong to the empty-named section

  auto end_block = [&]() {
    // A block whose section the tree lacks is copied as it is and gets no new keys.
    if (block.section == nullptr || block.drop) return;
    InsertLines(&out, block.insert_pos, NewKeyLines(*block.section, &block.seen_keys, block.style, eol), eol);
  };

  std::size_t pos = 0;
  KR_IniLine line;
  while (KR_IniNextLine(old, &pos, &line)) {
    switch (line.kind) {
      // Comments and malformed lines are kept in every block, dropped ones included.
      case KR_IniLine::kComment:
      case KR_IniLine::kMalformed:
        out.append(line.text);
        out.append(line.eol);
        break;
      case KR_IniLine::kSection: {
        end_block();
        in_top = false;
        block = Block{};
        block.style = last;
        KR_IniFoldedName folded(line.name);
        // A repeated header and its key lines are dropped, as Parse ignored them.
        if (seen_sections.Find(folded.view()) != KR_IniRadixTree::kNone) {
          block.drop = true;
          break;
        }
        seen_sections.Insert(folded.view(), 0);
        const KR_IniSection* s = tree.FindSectionFolded(folded.view());
        if (s && (s->marks & KR_INI_REMOVED)) {
          block.drop = true;
          break;
        }
        out.append(line.text);
        out.append(line.eol);
        block.section = s;
        block.insert_pos = out.size();
        break;
      }
      case KR_IniLine::kKey: {
        // Every key line, kept or dropped, updates the style that new key lines copy.
        last.indent = line.text.substr(0, line.indent);
        last.sep = line.text.substr(line.sep_begin, line.value_begin - line.sep_begin);
        last.trailing = line.text.substr(line.value_end);
        // Only the first key line before any header opens the empty-named block. When the top has
        // no key lines, that section's new keys are added after the loop.
        if (in_top && seen_sections.Find("") == KR_IniRadixTree::kNone) {
          seen_sections.Insert("", 0);
          const KR_IniSection* s = tree.FindSectionFolded("");
          block.drop = s && (s->marks & KR_INI_REMOVED);
          block.section = block.drop ? nullptr : s;
        }
        if (block.drop) break;
        KR_IniFoldedName folded(line.name);
        // A later occurrence of a key within the block is not written.
        if (block.seen_keys.Find(folded.view()) == KR_IniRadixTree::kNone) {
          block.seen_keys.Insert(folded.view(), 0);
          const KR_IniKey* k = block.section ? tree.FindKeyFolded(*block.section, folded.view()) : nullptr;
          if (k && (k->marks & KR_INI_REMOVED)) {
            // left out
          } else if (k && (k->marks & KR_INI_CHANGED) && k->value != line.value) {
            out.append(line.text.substr(0, line.value_begin));
            AppendValue(&out, k->value);
            out.append(line.text.substr(line.value_end));
            out.append(line.eol);
          } else {
            out.append(line.text);
            out.append(line.eol);
          }
        }
        // Repeated and removed key lines also move insert_pos past themselves.
        block.insert_pos = out.size();
        block.style = last;
        break;
      }
    }
  }
  end_block();

  // Keys of the empty-named section when the file has none of its lines: at the top, without a header.
  if (seen_sections.Find("") == KR_IniRadixTree::kNone) {
    const KR_IniSection* s = tree.FindSectionFolded("");
    if (s && !(s->marks & KR_INI_REMOVED)) InsertLines(&out, 0, NewKeyLines(*s, nullptr, last, eol), eol);
  }

  for (const KR_IniSection& s : tree.sections()) {
    // The empty-named section was handled above and has no header to write.
    if ((s.marks & KR_INI_REMOVED) || s.name.empty()) continue;
    KR_IniFoldedName folded(s.name);
    if (seen_sections.Find(folded.view()) != KR_IniRadixTree::kNone) continue;
    std::string keys = NewKeyLines(s, nullptr, last, eol);
    // A section of the tree that is gone from the file without a write of ours is not brought back.
    if (keys.empty() && !(s.marks & KR_INI_ADDED)) continue;
    std::string lines = "[";
    lines.append(s.name);
    lines.append("]");
    lines.append(eol);
    lines.append(keys);
    InsertLines(&out, out.size(), std::move(lines), eol);
  }
  return out;
}
