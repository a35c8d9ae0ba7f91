// The parser, the tree and the rewrite, as pure functions over bytes.
#include "kr_inifile_radixtree.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace {

// ---- Radix tree -----------------------------------------------------------------------------------------

TEST(IniRadixTree, AgreesWithAMapOnPrefixHeavyKeys) {
  // Short alphabets make many shared prefixes, so every split and descent path of the tree is taken.
  std::mt19937 rng(12345);
  // The map supplies the expected answers: emplace keeps the first value stored for a key, which
  // is also what Insert must return when a key comes again.
  std::map<std::string, uint32_t> reference;
  KR_IniRadixTree tree;
  // An empty tree is only the root, and the empty key ends at the root, whose value starts as
  // kNone.
  EXPECT_EQ(tree.Find(""), KR_IniRadixTree::kNone);
  for (int i = 0; i < 3000; ++i) {
    std::string key;
    // Lengths run from 0 to 6, so the empty key is inserted too. Over four symbols, keys this
    // short repeat and share prefixes often, which forces edge splits and descents through inner
    // nodes.
    int len = static_cast<int>(rng() % 7);
    for (int j = 0; j < len; ++j)
      key.push_back("ab\x80z"[rng() % 4]);
    uint32_t value = static_cast<uint32_t>(i);
    auto [it, inserted] = reference.emplace(key, value);
    // A repeated key must return the index already stored rather than the new one. For example, if
    // "ab" is first drawn at i = 7 and again at i = 900, both Insert calls return 7, which is
    // it->second from the map.
    ASSERT_EQ(tree.Insert(key, value), it->second) << "key '" << key << "'";
    (void)inserted;
  }
  // The second pass draws up to 7 bytes and adds 'q', which was never inserted. Many lookups
  // therefore miss: they run past every stored key, stop inside an edge label, or meet a first
  // byte that has no child.
  for (int i = 0; i < 3000; ++i) {
    std::string key;
    int len = static_cast<int>(rng() % 8);
    for (int j = 0; j < len; ++j)
      key.push_back("ab\x80zq"[rng() % 5]);
    auto it = reference.find(key);
    // A key the map lacks must give kNone, not the index of a key that shares a prefix with it.
    EXPECT_EQ(tree.Find(key), it == reference.end() ? KR_IniRadixTree::kNone : it->second) << key;
  }
  KR_IniRadixTree copy = tree;  // nodes refer to each other by position: a copy is independent
  // Clear empties the original tree only; the copy made above must still answer on its own.
  tree.Clear();
  EXPECT_EQ(tree.Find("ab"), KR_IniRadixTree::kNone);
  // "ab" is in the map only if the random draws produced it, so the check on the copy runs only in
  // that case.
  if (reference.count("ab")) {
    EXPECT_EQ(copy.Find("ab"), reference["ab"]);
  }
}

// The short name fits the 24-byte inline buffer and the 100-byte name does not, so both the inline
// path and the heap path are checked.
TEST(IniFoldedName, FoldsOnlyAsciiLettersShortAndLong) {
  EXPECT_EQ(KR_IniFoldedName("AbC-[Z]").view(), "abc-[z]");
  EXPECT_EQ(KR_IniFoldedName("\xC4\xE4@").view(), "\xC4\xE4@");  // Latin-1 letters stay as they are
  std::string longname(100, 'Q');
  EXPECT_EQ(KR_IniFoldedName(longname).view(), std::string(100, 'q'));
  // An empty name folds to an empty view without touching either buffer's contents.
  EXPECT_EQ(KR_IniFoldedName("").view(), "");
}

// ---- Syntax ---------------------------------------------------------------------------------------------

struct SyntaxCase {
  // Label passed to SCOPED_TRACE, so a failing row can be told apart from the rest of the loop.
  const char* what;
  std::string bytes;
  const char* section;
  const char* key;
  const char* expected;  // null: not found
};

// Each row parses `bytes` and then looks up section and key by name. For example, "; k" is asked
// for because a line starting with ';' is a comment, so no key is made from it. A header without
// ']' is malformed, so "k=v" stays in the section before it, here the empty one. Keys above the
// first header form the empty-named section, so a later "[]" repeats it and its keys are ignored.
const SyntaxCase kSyntax[] = {
    {"CRLF", "[s]\r\nk=v\r\n", "s", "k", "v"},
    {"LF", "[s]\nk=v\n", "s", "k", "v"},
    {"CR", "[s]\rk=v\rj=w", "s", "j", "w"},
    {"CR then CRLF", "[s]\nk=v\r\r\nj=w", "s", "j", "w"},
    {"no final ending", "[s]\nk=v", "s", "k", "v"},
    {"blanks around '=' and after value", "[s]\n k \t=\t v w  \t\n", "s", "k", "v w"},
    {"blanks and char 26 at line start", "\x1a [s]\n\t\x1a k=v\n", "s", "k", "v"},
    {"comment", "[s]\n; k=v\n", "s", "; k", nullptr},
    {"comment after blanks", "[s]\n  ;k=v\n", "s", "k", nullptr},
    {"double quotes kept blanks", "[s]\nk=\"  v  \"\n", "s", "k", "  v  "},
    {"single quotes", "[s]\nk='v'\n", "s", "k", "v"},
    {"quotes not matching", "[s]\nk=\"v'\n", "s", "k", "\"v'"},
    {"one quote char", "[s]\nk=\"\n", "s", "k", "\""},
    {"two quote chars", "[s]\nk=''\n", "s", "k", ""},
    {"inner quotes stay", "[s]\nk=a\"b\"\n", "s", "k", "a\"b\""},
    {"value up to the line end", "[s]\nk==v;x\n", "s", "k", "=v;x"},
    {"empty value", "[s]\nk=   \n", "s", "k", ""},
    {"empty key", "[s]\n =v\n", "s", "", "v"},
    {"name to the last ']'", "[a]b] tail\nk=v\n", "a]b", "k", "v"},
    {"name not trimmed", "[ s ]\nk=v\n", " s ", "k", "v"},
    {"header without ']' is malformed", "[s\nk=v\n", "s", "k", nullptr},
    {"... and its keys stay in the section before", "[s\nk=v\n", "", "k", "v"},
    {"line without '='", "[s]\nnoequals\nk=v\n", "s", "noequals", nullptr},
    {"keys before the first header", "k=v\n[s]\nj=w\n", "", "k", "v"},
    {"first key counts", "[s]\nk=1\nK=2\n", "s", "k", "1"},
    {"first section counts", "[s]\nk=1\n[t]\n[S]\nk=2\nj=3\n", "s", "k", "1"},
    {"repeated section's keys ignored", "[s]\nk=1\n[t]\n[S]\nk=2\nj=3\n", "s", "j", nullptr},
    {"'[]' after top keys repeats the empty section", "k=1\n[]\nj=2\n", "", "j", nullptr},
    {"'[]' alone names the empty section", "; c\n[]\nj=2\n", "", "j", "2"},
    {"case-blind section and key", "[SeCtIoN]\nKeY=v\n", "sEcTiOn", "kEy", "v"},
    {"only A-Z fold", "[\xC4]\nk=v\n", "\xE4", "k", nullptr},
};

TEST(IniSyntax, Table) {
  for (const SyntaxCase& c : kSyntax) {
    SCOPED_TRACE(c.what);
    KR_IniTree tree;
    // Parse replaces any earlier contents and sets no marks.
    tree.Parse(c.bytes);
    const KR_IniSection* s = tree.FindSection(c.section);
    // A missing section skips the key lookup, so both "not found" cases end as a null key.
    const KR_IniKey* k = s ? tree.FindKey(*s, c.key) : nullptr;
    if (c.expected == nullptr) {
      EXPECT_EQ(k, nullptr);
    } else {
      ASSERT_NE(k, nullptr);
      EXPECT_EQ(k->value, c.expected);
    }
    // A parse alone leaves nothing pending: only the edit methods set marks.
    EXPECT_FALSE(tree.Pending());
  }
}

TEST(IniSyntax, SpellingAndOrderOfTheFile) {
  KR_IniTree tree;
  // The header "[ZETA]" repeats "Zeta" under folding, so its key "c" is dropped and only two
  // sections remain.
  tree.Parse("[Zeta]\nB=1\na=2\n[alpha]\n[ZETA]\nc=3\n");
  ASSERT_EQ(tree.sections().size(), 2u);
  EXPECT_EQ(tree.sections()[0].name, "Zeta");
  // Byte order of the folded names would put "alpha" before "zeta" and "a" before "b". The vectors
  // keep file order instead, with "Zeta" first and then "B" before "a".
  EXPECT_EQ(tree.sections()[1].name, "alpha");
  ASSERT_EQ(tree.sections()[0].keys.size(), 2u);
  EXPECT_EQ(tree.sections()[0].keys[0].name, "B");
  EXPECT_EQ(tree.sections()[0].keys[1].name, "a");
}

TEST(IniSyntax, FirstLineEnding) {
  EXPECT_EQ(KR_IniFileEol(""), "\r\n");
  EXPECT_EQ(KR_IniFileEol("[s]"), "\r\n");
  // Only the first line's ending counts: the "\r\n" on the second line does not change the "\n"
  // taken from the first.
  EXPECT_EQ(KR_IniFileEol("[s]\nk=v\r\n"), "\n");
  EXPECT_EQ(KR_IniFileEol("[s]\r\nk=v\n"), "\r\n");
  // A '\r' followed by a byte other than '\n' is a lone CR ending.
  EXPECT_EQ(KR_IniFileEol("[s]\rk=v\r\n"), "\r");
  EXPECT_EQ(KR_IniFileEol("[s]\r"), "\r");
}

// ---- Rewrite --------------------------------------------------------------------------------------------

// Every kind of line the rewrite must carry through.
const std::string kFixture =
    "; top comment\r\n"
    "[General]\r\n"
    "  Name = \"  padded  \"   \r\n"
    "Mode=fast\r\n"
    "junk line without equals\r\n"
    "\x1a\tIndented = yes\n"
    "Quoted='single'\r"
    "\r\n"
    "; about Other\r\n"
    "[Other]\r\n"
    "a=1\r\n"
    "A=dup\r\n"
    "[general]\r\n"
    "Mode=slow\r\n"
    "; comment after the repeated header\r\n"
    "[Last]\r\n"
    "z = 26";

// The fixture as any rewrite leaves it: the repeated key and section (header and key lines) dropped.
const std::string kFixtureRewritten =
    "; top comment\r\n"
    "[General]\r\n"
    "  Name = \"  padded  \"   \r\n"
    "Mode=fast\r\n"
    "junk line without equals\r\n"
    "\x1a\tIndented = yes\n"
    "Quoted='single'\r"
    "\r\n"
    "; about Other\r\n"
    "[Other]\r\n"
    "a=1\r\n"
    "; comment after the repeated header\r\n"
    "[Last]\r\n"
    "z = 26";

// Replaces only the first occurrence of `from`. The EXPECT_NE fails a table row whose `from` is
// not in `s`, so such a row cannot pass by comparing unchanged strings.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  std::size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(IniRewrite, FixtureReadsAsWritten) {
  KR_IniTree tree;
  tree.Parse(kFixture);
  auto value = [&](const char* s, const char* k) -> std::string {
    const KR_IniSection* sec = tree.FindSection(s);
    const KR_IniKey* key = sec ? tree.FindKey(*sec, k) : nullptr;
    return key ? key->value : "<missing>";
  };
  // The double quotes are removed when the value is read, while the blanks inside them are kept.
  EXPECT_EQ(value("general", "name"), "  padded  ");
  EXPECT_EQ(value("General", "Mode"), "fast");
  EXPECT_EQ(value("General", "Indented"), "yes");
  EXPECT_EQ(value("General", "Quoted"), "single");
  EXPECT_EQ(value("other", "a"), "1");
  EXPECT_EQ(value("last", "z"), "26");
  // A line without '=' is malformed and never becomes a key, even though it reads like a name.
  EXPECT_EQ(value("General", "junk line without equals"), "<missing>");
  // With no edits, the rewrite still drops the repeated "A=dup" and the "[general]" block with its
  // key line. The comment line after that block is kept.
  EXPECT_EQ(KR_IniRewrite(kFixture, tree), kFixtureRewritten);
}

// One row: `edit` runs on a fresh parse of kFixture, and from/to describe the single substring
// replacement expected in kFixtureRewritten. An empty `from` means the output must equal
// kFixtureRewritten unchanged.
struct EditCase {
  const char* what;
  void (*edit)(KR_IniTree*);
  std::string from, to;  // the one change to kFixtureRewritten
};

// For a new key in General, the last key line read before it is "Quoted='single'\r", which gives
// no indentation and "=" as separator; the line ending "\r\n" comes from the file's first line. A
// new section at the end follows "z = 26", so it gets " = ", and that last line first gains
// "\r\n".
const EditCase kEdits[] = {
    {"change one key", [](KR_IniTree* t) { EXPECT_TRUE(t->Set("GENERAL", "mode", "slow")); }, "Mode=fast\r\n",
     "Mode=slow\r\n"},
    {"changed key keeps indentation, separator, trailing blanks, quoting rule",
     [](KR_IniTree* t) { EXPECT_TRUE(t->Set("general", "name", " x ")); }, "  Name = \"  padded  \"   \r\n",
     "  Name = \" x \"   \r\n"},
    {"changed key loses quotes it no longer needs",
     [](KR_IniTree* t) { EXPECT_TRUE(t->Set("general", "quoted", "d")); }, "Quoted='single'\r", "Quoted=d\r"},
    {"changed key on a last line without ending",
     [](KR_IniTree* t) { EXPECT_TRUE(t->Set("last", "Z", "27")); }, "z = 26", "z = 27"},
    {"new key after the section's last key line, in its style, with the file's ending",
     [](KR_IniTree* t) { EXPECT_TRUE(t->Set("General", "New", "v")); }, "Quoted='single'\r",
     "Quoted='single'\rNew=v\r\n"},
    {"new section at the end, the last line gets its ending",
     [](KR_IniTree* t) { EXPECT_TRUE(t->Set("Fresh", "k", "v")); }, "z = 26",
     "z = 26\r\n[Fresh]\r\nk = v\r\n"},
    {"new key of a last section without ending", [](KR_IniTree* t) { EXPECT_TRUE(t->Set("Last", "y", "1")); },
     "z = 26", "z = 26\r\ny = 1\r\n"},
    {"empty-named section goes to the top", [](KR_IniTree* t) { EXPECT_TRUE(t->Set("", "top", "1")); },
     "; top comment\r\n", "top = 1\r\n; top comment\r\n"},
    {"remove key", [](KR_IniTree* t) { EXPECT_TRUE(t->RemoveKey("general", "MODE")); }, "Mode=fast\r\n", ""},
    {"remove section keeps its comments", [](KR_IniTree* t) { EXPECT_TRUE(t->RemoveSection("other")); },
     "[Other]\r\na=1\r\n", ""},
    {"remove then write again: header stays, old keys go",
     [](KR_IniTree* t) {
       // The removal marks "Other" and its key "a" as removed.
       EXPECT_TRUE(t->RemoveSection("other"));
       // The new write revives the section, so its header stays, while "a" stays removed and its
       // line is dropped.
       EXPECT_TRUE(t->Set("other", "b", "2"));
     },
     "[Other]\r\na=1\r\n", "[Other]\r\nb=2\r\n"},
    {"write of the value already there changes nothing",
     [](KR_IniTree* t) { EXPECT_FALSE(t->Set("general", "name", "  padded  ")); }, "", ""},
    {"removal of what is missing changes nothing",
     [](KR_IniTree* t) {
       // None of these removals finds anything, so each returns false. Nothing is marked, and the
       // output equals kFixtureRewritten.
       EXPECT_FALSE(t->RemoveKey("general", "nokey"));
       EXPECT_FALSE(t->RemoveKey("nosection", "k"));
       EXPECT_FALSE(t->RemoveSection("nosection"));
     },
     "", ""},
};

TEST(IniRewrite, EachEditChangesOnlyItsLines) {
  for (const EditCase& c : kEdits) {
    SCOPED_TRACE(c.what);
    KR_IniTree tree;
    tree.Parse(kFixture);
    c.edit(&tree);
    // Replace runs only for rows with a change, so no-op rows compare against the plain rewritten
    // fixture.
    std::string expected = c.from.empty() ? kFixtureRewritten : Replace(kFixtureRewritten, c.from, c.to);
    std::string got = KR_IniRewrite(kFixture, tree);
    EXPECT_EQ(got, expected);
    // What was written reads back as the tree says.
    KR_IniTree reread;
    reread.Parse(got);
    // Every key of the edited tree is checked against a fresh parse of the output, removed keys
    // included. The dropped repeat "A=dup" never entered the tree, so it is not checked here.
    for (const KR_IniSection& s : tree.sections()) {
      for (const KR_IniKey& k : s.keys) {
        const KR_IniSection* rs = reread.FindSection(s.name);
        const KR_IniKey* rk = rs ? reread.FindKey(*rs, k.name) : nullptr;
        // A key marked removed must not read back at all, not even as an empty value.
        if (k.marks & KR_INI_REMOVED) {
          EXPECT_EQ(rk, nullptr) << s.name << "/" << k.name;
        } else {
          ASSERT_NE(rk, nullptr) << s.name << "/" << k.name;
          EXPECT_EQ(rk->value, k.value);
        }
      }
    }
  }
}

TEST(IniRewrite, NewKeysGoBeforeTheBlankAndCommentLinesOfTheNextSection) {
  // Section "a" has one key followed by a comment, a blank line and another comment. "b" and "c"
  // have headers only, and "c" is followed by a blank line.
  const std::string file = "[a]\nx=1\n; x is old\n\n; b follows\n[b]\n[c]\n\n[d]\ny=2";
  KR_IniTree tree;
  tree.Parse(file);
  EXPECT_TRUE(tree.Set("a", "n", "1"));
  EXPECT_TRUE(tree.Set("b", "n", "2"));
  EXPECT_TRUE(tree.Set("c", "n", "3"));
  // "n=1" goes right after "x=1", ahead of "; x is old", so even a comment just below a key counts
  // as leading into the next section. "b" and "c" have no key lines, so their new keys follow
  // their headers; for "c" that is before the blank line.
  EXPECT_EQ(KR_IniRewrite(file, tree),
            "[a]\nx=1\nn=1\n; x is old\n\n; b follows\n[b]\nn=2\n[c]\nn=3\n\n[d]\ny=2");
}

TEST(IniRewrite, EmptyFileGetsDefaults) {
  KR_IniTree tree;
  tree.Parse("");
  EXPECT_TRUE(tree.Set("S", "k", "v"));
  EXPECT_TRUE(tree.Set("S", "j", " w"));
  // An empty file has no key line to copy from, so the defaults apply: indentation "  ", separator
  // "=", and ending "\r\n". " w" starts with a blank, so it is quoted.
  EXPECT_EQ(KR_IniRewrite("", tree), "[S]\r\n  k=v\r\n  j=\" w\"\r\n");
  // A file of comments alone keeps its own line ending for the new lines.
  EXPECT_EQ(KR_IniRewrite("; only\n", tree), "; only\n[S]\n  k=v\n  j=\" w\"\n");
}

TEST(IniRewrite, ValuesReadBackAsWritten) {
  const struct {
    const char* value;
    const char* written;
  } cases[] = {
      {"plain", "plain"},
      {" lead", "\" lead\""},
      {"trail\t", "\"trail\t\""},
      {"\"q\"", "\"\"q\"\""},
      {"'q'", "\"'q'\""},
      {"\"q'", "\"q'"},
      {"\"", "\""},
      {"", ""},
      {"  both  ", "\"  both  \""},
      {"a = b ; c", "a = b ; c"},
      {"[x]", "[x]"},
  };
  // Each row starts from the same old line "k=old", so the expected bytes also show that the
  // layout "k=" is kept.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    KR_IniTree tree;
    tree.Parse("[s]\nk=old\n");
    EXPECT_TRUE(tree.Set("s", "k", c.value));
    std::string bytes = KR_IniRewrite("[s]\nk=old\n", tree);
    // "\"q\"" has two or more characters and starts and ends with the same quote, so it gets an
    // outer pair of double quotes; reading strips only that pair. "\"q'" does not match and "\""
    // is one character, so both are written bare. "a = b ; c" needs no quotes because a value runs
    // to the end of its line.
    EXPECT_EQ(bytes, std::string("[s]\nk=") + c.written + "\n");
    KR_IniTree reread;
    reread.Parse(bytes);
    ASSERT_NE(reread.FindSection("s"), nullptr);
    const KR_IniKey* k = reread.FindKey(*reread.FindSection("s"), "k");
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->value, c.value);
  }
}

TEST(IniRewrite, NamesThatWouldNotReadBackAreRefused) {
  // '[' and blanks inside a section name read back as written; the refused cases below are ']' and
  // line-end bytes.
  EXPECT_TRUE(KR_IniSectionNameWritable("a b[c"));
  EXPECT_TRUE(KR_IniSectionNameWritable(""));
  for (const char* bad : {"a]", "a\nb", "a\r"})
    EXPECT_FALSE(KR_IniSectionNameWritable(bad)) << bad;
  // ';' and '[' are accepted in a key name as long as they are not its first byte.
  EXPECT_TRUE(KR_IniKeyNameWritable("a b;c[d]"));
  EXPECT_TRUE(KR_IniKeyNameWritable(""));
  // These key names would parse differently: '=' splits the line, a leading '[' or ';' turns it
  // into a header or a comment, and blanks or char 26 at either end get trimmed. The char-26 name
  // is written as two literals because "\x1aa" would be read as a single hex escape.
  for (const char* bad : {"a=b", "a\nb", "a\r", "[a", ";a", " a", "a ", "\ta", "a\t",
                          "\x1a"
                          "a"}) {
    EXPECT_FALSE(KR_IniKeyNameWritable(bad)) << bad;
  }
  // In a value, '=', ';', brackets and quotes inside are all accepted; only the line-end bytes
  // below are refused.
  EXPECT_TRUE(KR_IniValueWritable("a=b;[c] \"d\""));
  EXPECT_FALSE(KR_IniValueWritable("a\nb"));
  EXPECT_FALSE(KR_IniValueWritable("a\r"));
}

TEST(IniTree, ReplayKeepsPendingEditsOverAnotherWritersChanges) {
  const std::string before = "[s]\r\na=1\r\nb=2\r\n[gone]\r\nx=1\r\n";
  KR_IniTree ours;
  ours.Parse(before);
  EXPECT_TRUE(ours.Set("s", "a", "ours"));
  EXPECT_TRUE(ours.RemoveKey("s", "b"));
  EXPECT_TRUE(ours.RemoveSection("gone"));
  // "new" is not in the file, so this write adds both a section and a key.
  EXPECT_TRUE(ours.Set("new", "k", "v"));
  // Meanwhile another process added a key and a section.
  const std::string after = "[s]\r\na=1\r\nb=2\r\nc=theirs\r\n[gone]\r\nx=1\r\n[t]\r\ny=2\r\n";
  KR_IniTree reloaded;
  reloaded.Parse(after);
  // The marks in `ours` are applied to the new parse: "a" set, "b" removed, "gone" removed, "new"
  // added. The other writer's "c" and "[t]" have no marks, so they stay.
  reloaded.Replay(ours);
  EXPECT_TRUE(reloaded.Pending());
  // "[gone]" and its key line are left out, "b=2" goes, and "c=theirs" and "[t]" are copied.
  // "[new]" goes at the end in the style of "y=2" with the file's "\r\n".
  EXPECT_EQ(KR_IniRewrite(after, reloaded), "[s]\r\na=ours\r\nc=theirs\r\n[t]\r\ny=2\r\n[new]\r\nk=v\r\n");
}

}  // namespace
