// The property-list dictionary reader: XML and binary lists, the value types the programs read, the
// files it refuses, and setting values without losing the keys it does not read.
#include "platform/property_list.h"

#include <gtest/gtest.h>

#include "core_fixture.h"

namespace {

using platform::PropertyListDictionary;
using Value = PropertyListDictionary::Value;
using namespace std::string_literals;

// The body goes in unescaped and unchecked, so a test can pass a root that is no dictionary, or
// markup that breaks off. The closing plist tag is added in either case.
std::string xmlList(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n" +
         body + "\n</plist>\n";
}

// Six scalar keys and four of other types. Three tests share this list: the expected vectors below
// repeat its scalars in this order, and one test takes its size as a read limit, so a key added
// here has to be matched there.
const std::string kEveryType = xmlList(
    "<dict>"
    "<key>Name</key><string>Wardhost €</string>"
    "<key>Port</key><integer>52773</integer>"
    "<key>Offset</key><integer>-3</integer>"
    "<key>Enabled</key><true/>"
    "<key>Ratio</key><real>0.25</real>"
    "<key>List</key><array><string>a</string></array>"
    "<key>Nested</key><dict><key>x</key><string>y</string></dict>"
    "<key>Blob</key><data>AAEC</data>"
    "<key>When</key><date>2024-01-02T03:04:05Z</date>"
    "<key>Empty</key><string></string>"
    "</dict>");

// bplist00 of {"CFBundleIdentifier": "com.example.Binary", "Count": -7, "On": true}.
const std::string kBinaryList =
    "bplist00\xd3\x01\x02\x03\x04\x05\x06_\x10\x12" "CFBundleIdentifierUCountROn_\x10\x12" "com.example.Binary"
    "\x13\xff\xff\xff\xff\xff\xff\xff\xf9\x09\x08\x0f\x24\x2a\x2d\x42\x4b"s +
    std::string(6, '\0') + "\x01\x01"s + std::string(7, '\0') + "\x07"s + std::string(15, '\0') + "\x4c"s;

TEST(PropertyList, ReadsTheScalarValuesOfXmlAndBinaryLists) {
  const auto xml = platform::parsePropertyListDictionary(kEveryType);
  ASSERT_TRUE(xml.has_value());
  // The literals carry their types, so each Value is built from a std::string or a std::int64_t
  // and not from a character pointer or an int.
  const std::vector<std::pair<std::string, Value>> expected = {
      {"Name", "Wardhost €"s}, {"Port", std::int64_t{52773}}, {"Offset", std::int64_t{-3}},
      {"Enabled", true},       {"Ratio", 0.25},               {"Empty", ""s},
  };
  // Vectors compare by length and order too, so the six scalars must come back in document order
  // with nothing in between.
  EXPECT_EQ(xml->values(), expected) << "arrays, dictionaries, data and dates are left out";
  EXPECT_EQ(xml->string("Name"), "Wardhost €");
  EXPECT_EQ(xml->string("Port"), std::nullopt) << "an integer is no string";
  // List is in the file, yet the answer is the same as for a key that is absent: value() does not
  // tell the two apart.
  EXPECT_EQ(xml->value("List"), std::nullopt);
  EXPECT_EQ(xml->value("Missing"), std::nullopt);

  const auto binary = platform::parsePropertyListDictionary(kBinaryList);
  ASSERT_TRUE(binary.has_value());
  EXPECT_EQ(binary->string("CFBundleIdentifier"), "com.example.Binary");
  EXPECT_EQ(binary->value("Count"), Value(std::int64_t{-7}));
  EXPECT_EQ(binary->value("On"), Value(true));
}

TEST(PropertyList, RefusesWhatIsNoDictionary) {
  // The roots of the third and fourth are well formed but of the wrong type. In the fifth the
  // plist tag closes while the string and dict are still open. The last loses one byte at its end,
  // where a binary list keeps the trailer that its reader starts from.
  const std::string cases[] = {
      "",
      "not a property list",
      xmlList("<array><string>a</string></array>"),
      xmlList("<string>text</string>"),
      xmlList("<dict><key>Name</key><string>cut short"),
      "bplist00"s,
      kBinaryList.substr(0, kBinaryList.size() - 1),
  };
  // PrintToString escapes unprintable bytes and puts quotes around the text, so a failure on the
  // empty or the binary case can still be read.
  for (const auto& bytes : cases) {
    EXPECT_FALSE(platform::parsePropertyListDictionary(bytes).has_value()) << testing::PrintToString(bytes);
  }
}

TEST(PropertyList, FilesTellReadFailuresFromContentFailures) {
  coretest::TempDir dir;
  const std::string good = dir.write("good.plist", kEveryType);
  const std::string bad = dir.write("bad.plist", "garbage");
  const std::string empty = dir.write("empty.plist", "");

  const auto read = platform::readPropertyListDictionary(good, 1 << 20);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->value("Port"), Value(std::int64_t{52773}));

  const auto missing = platform::readPropertyListDictionary(dir.path() + "/missing.plist", 1 << 20);
  ASSERT_FALSE(missing.has_value());
  ASSERT_TRUE(missing.error().readError.has_value());
  EXPECT_TRUE(missing.error().readError->notFound());

  // The limit is one byte below the file's length. size() counts bytes, as the limit does, so the
  // three-byte euro sign does not upset the sum.
  const auto tooLarge = platform::readPropertyListDictionary(good, kEveryType.size() - 1);
  ASSERT_FALSE(tooLarge.has_value());
  ASSERT_TRUE(tooLarge.error().readError.has_value());
  EXPECT_EQ(tooLarge.error().readError->kind, platform::FileReadError::Kind::TooLarge);

  // An empty file is read without error and fails only as content, so readError stays unset for it
  // just as for the garbage.
  for (const auto& path : {bad, empty}) {
    const auto unusable = platform::readPropertyListDictionary(path, 1 << 20);
    ASSERT_FALSE(unusable.has_value()) << path;
    EXPECT_FALSE(unusable.error().readError.has_value());
    EXPECT_EQ(unusable.error().message(), path + ": not a property-list dictionary");
  }
}

TEST(PropertyList, SettingValuesKeepsEveryOtherKey) {
  auto dictionary = platform::parsePropertyListDictionary(kEveryType);
  ASSERT_TRUE(dictionary.has_value());
  // Port keeps its second place in the list, while the three new keys follow at the end in the
  // order they were set.
  dictionary->set("Port", std::int64_t{-1});  // in place
  // All digits with a leading zero: it has to come back as this text and not as a number.
  dictionary->set("Key", "0123456789012345"s);
  dictionary->set("Flag", false);
  dictionary->set("Scale", 1.5);

  const auto reread = platform::parsePropertyListDictionary(dictionary->xml());
  ASSERT_TRUE(reread.has_value());
  const std::vector<std::pair<std::string, Value>> expected = {
      {"Name", "Wardhost €"s}, {"Port", std::int64_t{-1}}, {"Offset", std::int64_t{-3}},
      {"Enabled", true},       {"Ratio", 0.25},            {"Empty", ""s},
      {"Key", "0123456789012345"s}, {"Flag", false},       {"Scale", 1.5},
  };
  EXPECT_EQ(reread->values(), expected);
  // values() leaves these four out, so the written text is searched for them instead.
  for (const char* kept : {"<key>List</key>", "<key>Nested</key>", "<key>Blob</key>", "<key>When</key>"}) {
    EXPECT_NE(dictionary->xml().find(kept), std::string::npos) << kept;
  }

  PropertyListDictionary fresh;
  EXPECT_TRUE(fresh.values().empty());
  fresh.set("A", "b"s);
  PropertyListDictionary moved = std::move(fresh);
  EXPECT_EQ(moved.string("A"), "b");
  // Assigns to the object that was moved from above, which must still be able to take a new
  // dictionary.
  fresh = std::move(moved);
  EXPECT_EQ(fresh.string("A"), "b");
}

TEST(PropertyList, ArraysOfStringsAreReadAndWritten) {
  auto dictionary = platform::parsePropertyListDictionary(
      xmlList("<dict><key>List</key><array><string>a</string><string>b c</string></array>"
              "<key>None</key><array/>"
              "<key>Mixed</key><array><string>a</string><integer>1</integer></array>"
              "<key>Nested</key><array><array><string>a</string></array></array>"
              "<key>Text</key><string>a</string></dict>"));
  ASSERT_TRUE(dictionary.has_value());
  EXPECT_EQ(dictionary->stringArray("List"), (std::vector<std::string>{"a", "b c"}));
  // An empty array gives an empty vector, which differs from the nullopt of a key that holds no
  // array of strings.
  EXPECT_EQ(dictionary->stringArray("None"), std::vector<std::string>{});
  // One integer among the strings is enough to refuse the whole of Mixed; its string is not
  // returned alone.
  for (const char* key : {"Mixed", "Nested", "Text", "Absent"}) EXPECT_EQ(dictionary->stringArray(key), std::nullopt) << key;

  // The angle brackets and the ampersand are markup in XML, so they survive the round trip only if
  // the writer escapes them.
  dictionary->setStringArray("Text", {"x", "<&>"});  // replaces the string
  dictionary->setStringArray("Fresh", {});
  const auto reread = platform::parsePropertyListDictionary(dictionary->xml());
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(reread->stringArray("Text"), (std::vector<std::string>{"x", "<&>"}));
  EXPECT_EQ(reread->stringArray("Fresh"), std::vector<std::string>{});
  EXPECT_EQ(reread->stringArray("List"), (std::vector<std::string>{"a", "b c"}));
  EXPECT_EQ(reread->string("Text"), std::nullopt);
}

}  // namespace
