// The six format readers, format guessing and their failures.
#include "core/config/format.h"

#include <gtest/gtest.h>

#include <string>

namespace itemgate::config {
namespace {

struct Expect {
  const char* path;
  const char* text;
};

// The same settings written in every format.
constexpr Expect kSameTree[] = {
    {"server.address", ":8000"},
    {"server.readTimeout", "30s"},
    {"server.default.logger.level", "warning"},
    {"database.default.link", "mssql:sa:p=w@tcp(127.0.0.1:1433)/pos"},
    {"top", "1"},
};

TEST(Formats, SameTreeFromEveryFormat) {
  struct Case {
    const char* name;
    Format format;
    const char* content;
  };
  const Case cases[] = {
      {"toml", Format::kToml, R"(top = 1
[server]
address = ":8000"
readTimeout = "30s"
[server.default.logger]
level = "warning"
[database.default]
link = "mssql:sa:p=w@tcp(127.0.0.1:1433)/pos"
)"},
      {"yaml", Format::kYaml, R"(top: 1
server:
  address: ":8000"
  readTimeout: 30s
  default:
    logger:
      level: warning
database:
  default:
    link: "mssql:sa:p=w@tcp(127.0.0.1:1433)/pos"
)"},
      {"json", Format::kJson, R"({"top": 1, "server": {"address": ":8000", "readTimeout": "30s",
 "default": {"logger": {"level": "warning"}}},
 "database": {"default": {"link": "mssql:sa:p=w@tcp(127.0.0.1:1433)/pos"}}})"},
      {"ini", Format::kIni, R"(top = 1
; comment
[server]
address = ":8000"
readTimeout = 30s
[server.default.logger]
# comment
level = warning
[database.default]
link = mssql:sa:p=w@tcp(127.0.0.1:1433)/pos
)"},
      {"xml", Format::kXml, R"(<?xml version="1.0"?>
<config>
  <top>1</top>
  <server>
    <address>:8000</address>
    <readTimeout>30s</readTimeout>
    <default><logger><level>warning</level></logger></default>
  </server>
  <database><default><link>mssql:sa:p=w@tcp(127.0.0.1:1433)/pos</link></default></database>
</config>)"},
      {"properties", Format::kProperties, R"(# comment
! comment
top=1
server.address = :8000
server.readTimeout=30s
server.default.logger.level = warning
database.default.link = mssql:sa:p\=w@tcp(127.0.0.1:1433)/pos
)"},
  };
  for (const auto& c : cases) {
    Result<Value> tree = ParseContent(c.content, c.format);
    ASSERT_TRUE(tree.ok()) << c.name << ": " << tree.error().FullText();
    for (const auto& e : kSameTree) {
      const Value* v = tree->Get(e.path);
      ASSERT_NE(v, nullptr) << c.name << " " << e.path;
      EXPECT_EQ(v->AsText(), e.text) << c.name << " " << e.path;
    }
    // Guessing from the content alone gives the same tree.
    Result<Value> guessed = ParseContent(c.content, std::nullopt);
    ASSERT_TRUE(guessed.ok()) << c.name << ": " << guessed.error().FullText();
    EXPECT_EQ(guessed->Get("server.default.logger.level")->AsText(), "warning") << c.name;
  }
}

TEST(Formats, Guess) {
  struct Case {
    const char* content;
    std::optional<Format> want;  // nullopt: the guessing error
  };
  const Case cases[] = {
      {R"({"a": 1})", Format::kJson},
      {"[1, 2]", Format::kJson},
      {"<c><a>1</a></c>", Format::kXml},
      {"a: 1\nb:\n  c: 2\n", Format::kYaml},
      {"- a\n- b\n", Format::kYaml},
      {"a = 1\n[s]\nb = \"x\"\n", Format::kToml},
      {"[s]\nb = some text\n", Format::kIni},
      {"a.b = some text\n", Format::kProperties},
      {"just words\n", std::nullopt},
      {"[s]\nno separator\n", std::nullopt},
  };
  for (const auto& c : cases) {
    Result<Format> f = GuessFormat(c.content);
    if (c.want) {
      ASSERT_TRUE(f.ok()) << c.content;
      EXPECT_EQ(*f, *c.want) << c.content;
    } else {
      ASSERT_FALSE(f.ok()) << c.content;
      EXPECT_EQ(f.error().FullText(), "unable auto check the data format type");
    }
  }
}

TEST(Formats, NumbersKeepTheirWrittenText) {
  struct Case {
    const char* name;
    Format format;
    const char* content;
    const char* path;
    const char* want;
    Value::Kind kind;
  };
  const Case cases[] = {
      {"json big", Format::kJson, R"({"n": 123456789012345678901234567890})", "n",
       "123456789012345678901234567890", Value::Kind::kNumber},
      {"json trailing zero", Format::kJson, R"({"n": 1.50})", "n", "1.50", Value::Kind::kNumber},
      {"json text", Format::kJson, R"({"n": "8000"})", "n", "8000", Value::Kind::kText},
      {"yaml plain", Format::kYaml, "n: 1.50\n", "n", "1.50", Value::Kind::kNumber},
      {"yaml quoted", Format::kYaml, "n: \"8000\"\n", "n", "8000", Value::Kind::kText},
      {"yaml bool", Format::kYaml, "n: true\n", "n", "true", Value::Kind::kBool},
      {"yaml word", Format::kYaml, "n: yes\n", "n", "yes", Value::Kind::kText},
      {"toml int", Format::kToml, "n = 8000\n", "n", "8000", Value::Kind::kNumber},
      {"toml float", Format::kToml, "n = 0.1\n", "n", "0.1", Value::Kind::kNumber},
  };
  for (const auto& c : cases) {
    Result<Value> tree = ParseContent(c.content, c.format);
    ASSERT_TRUE(tree.ok()) << c.name << ": " << tree.error().FullText();
    const Value* v = tree->Get(c.path);
    ASSERT_NE(v, nullptr) << c.name;
    EXPECT_EQ(v->Scalar(), c.want) << c.name;
    EXPECT_EQ(v->kind(), c.kind) << c.name;
  }
}

TEST(Formats, EmptyContentAndByteOrderMark) {
  for (Format f : {Format::kToml, Format::kYaml, Format::kJson, Format::kIni, Format::kXml,
                   Format::kProperties}) {
    for (const char* content : {"", "\xEF\xBB\xBF", "  \n\t\n"}) {
      Result<Value> tree = ParseContent(content, f);
      ASSERT_TRUE(tree.ok()) << static_cast<int>(f);
      EXPECT_TRUE(tree->IsMap() && tree->map().empty()) << static_cast<int>(f);
    }
  }
  Result<Value> tree = ParseContent("\xEF\xBB\xBF{\"a\": \"b\"}", Format::kJson);
  ASSERT_TRUE(tree.ok()) << tree.error().FullText();
  EXPECT_EQ(tree->Get("a")->AsText(), "b");
}

// The nesting pre-check must not refuse flat content that merely holds
// many brackets or dots.
TEST(Formats, NestingCheckCountsOnlyNesting) {
  const std::string many_brackets(300, '[');
  std::string floats = "[";
  for (int i = 0; i < 300; ++i) floats += (i ? ", 1." : "1.") + std::to_string(i);
  floats += "]";
  struct Case {
    const char* name;
    Format format;
    std::string content;
  };
  const Case cases[] = {
      {"toml floats", Format::kToml, "a = " + floats + "\nb.c = 1\n"},
      {"toml strings", Format::kToml,
       "s = \"" + many_brackets + "\"\nt = '" + many_brackets + "'\nu = \"\"\"\n" +
           many_brackets + "\n\"\"\"\n# " + many_brackets + "\n"},
      {"yaml strings", Format::kYaml,
       "s: \"" + many_brackets + "\"\nt: '" + many_brackets + "'\n# " + many_brackets +
           "\nu: 1 # " + many_brackets + "\n"},
  };
  for (const auto& c : cases) {
    Result<Value> tree = ParseContent(c.content, c.format);
    EXPECT_TRUE(tree.ok()) << c.name << ": " << tree.error().FullText();
  }
}

TEST(Formats, XmlListsAndAttributes) {
  Result<Value> tree = ParseContent(
      R"(<config><db name="main"><host>a</host><host>b</host><port>1</port></db></config>)",
      Format::kXml);
  ASSERT_TRUE(tree.ok()) << tree.error().FullText();
  EXPECT_EQ(tree->Get("db.name")->AsText(), "main");
  EXPECT_EQ(tree->Get("db.host.0")->AsText(), "a");
  EXPECT_EQ(tree->Get("db.host.1")->AsText(), "b");
  EXPECT_EQ(tree->Get("db.port")->AsText(), "1");
}

TEST(Formats, PropertiesEscapesAndContinuation) {
  Result<Value> tree = ParseContent(
      "key\\ one = a\\tb\\u00e9\\=\n"
      "long = first \\\n"
      "       second\n"
      "emoji = \\uD83D\\uDE00\n"
      "backslash = ends\\\\\n"
      "colon: c\n"
      "space   s\n"
      "next = x\n",
      Format::kProperties);
  ASSERT_TRUE(tree.ok()) << tree.error().FullText();
  EXPECT_EQ(tree->Get("key one")->AsText(), "a\tb\xC3\xA9=");
  EXPECT_EQ(tree->Get("long")->AsText(), "first second");
  EXPECT_EQ(tree->Get("emoji")->AsText(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(tree->Get("backslash")->AsText(), "ends\\");
  EXPECT_EQ(tree->Get("colon")->AsText(), "c");
  EXPECT_EQ(tree->Get("space")->AsText(), "s");
  EXPECT_EQ(tree->Get("next")->AsText(), "x");
}

TEST(Formats, Failures) {
  struct Case {
    const char* name;
    Format format;
    std::string content;
    const char* reason_has;  // part of the error text
  };
  const std::string deep_json = std::string(100000, '[') + std::string(100000, ']');
  const std::string deep_xml = [] {
    std::string s;
    for (int i = 0; i < 50000; ++i) s += "<a>";
    for (int i = 0; i < 50000; ++i) s += "</a>";
    return s;
  }();
  std::string deep_yaml;
  for (int i = 0; i < 150; ++i) deep_yaml += std::string(i * 2, ' ') + "k:\n";
  std::string alias_bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 8; ++i) {
    alias_bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) alias_bomb += (j ? ", *a" : "*a") + std::to_string(i - 1);
    alias_bomb += "]\n";
  }
  std::string deep_key = "k";
  for (int i = 0; i < 500; ++i) deep_key += ".k";
  const Case cases[] = {
      {"yaml syntax", Format::kYaml, "a: [1, 2\nb: c\n", "line "},
      {"toml syntax", Format::kToml, "a = \n", "line 1"},
      {"json syntax", Format::kJson, "{\"a\": }", "offset"},
      {"json trailing", Format::kJson, "{} x", "offset"},
      {"xml syntax", Format::kXml, "<a><b></a>", "offset"},
      {"xml doctype", Format::kXml,
       "<!DOCTYPE a [<!ENTITY e \"x\">]><a><b>&e;</b></a>", "document type"},
      {"ini bad line", Format::kIni, "[s]\nno separator\n", "line 2"},
      {"ini value then section", Format::kIni, "a = 1\n[a]\n", "line 2"},
      {"properties bad escape", Format::kProperties, "a = \\u12\n", "line 1"},
      {"properties value then map", Format::kProperties, "a = 1\na.b = 2\n", "line 2"},
      {"deep json", Format::kJson, deep_json, "nested deeper"},
      {"deep xml", Format::kXml, deep_xml, "nested deeper"},
      {"deep yaml", Format::kYaml, deep_yaml, "nested deeper"},
      {"deep properties key", Format::kProperties, deep_key + " = 1\n", "nested deeper"},
      {"deep yaml flow", Format::kYaml, "a: " + std::string(5000, '['), "nested deeper"},
      {"deep toml array", Format::kToml,
       "a = " + std::string(300, '[') + std::string(300, ']') + "\n", "nested deeper"},
      {"deep toml key", Format::kToml, deep_key + " = 1\n", "nested deeper"},
      {"deep toml inline key", Format::kToml, "t = {" + deep_key + " = 1}\n", "nested deeper"},
      {"yaml alias expansion", Format::kYaml, alias_bomb, "alias"},
  };
  for (const auto& c : cases) {
    Result<Value> tree = ParseContent(c.content, c.format);
    ASSERT_FALSE(tree.ok()) << c.name;
    EXPECT_NE(tree.error().FullText().find(c.reason_has), std::string::npos)
        << c.name << ": " << tree.error().FullText();
  }
}

}  // namespace
}  // namespace itemgate::config
