/*
 * Checks how JSON catalog text becomes platform and release records, and what is reported when it
 * does not. The fixture's tests pass a document to a static loads(), compare the returned records
 * and often also the text written to a captured output, where an empty string means that nothing
 * was reported. Trouble has three sizes: a broken document gives no records, a bad entry is
 * dropped while its neighbours stay, and some bad optional fields are just left empty. A
 * LoadProblems argument brings the document's fault and the number of dropped entries back to the
 * caller.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "catalog/records.hpp"
#include "platform/output.hpp"
#include "tests/support/hidden_text.hpp"

namespace catalog {
namespace {

class RecordsTest : public ::testing::Test {
protected:
    // Declared before the guard, which is built from it: members are initialised in this order and
    // destroyed in reverse, so the redirection ends before the fixture lets go of the sink.
    std::shared_ptr<platform::StringSink> sink = std::make_shared<platform::StringSink>();
    platform::ScopedOutput guard{sink};

    int count(const std::string& needle) const {
        const std::string text = sink->text();
        int n = 0;
        // Each search resumes one character after the last hit, so overlapping matches count too.
        // With a line break as needle the result is the number of finished lines.
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    }
};

TEST_F(RecordsTest, PlatformListInDocumentOrder) {
    auto platforms = VarnixPlatform::loads(R"({"platforms": [
        {"name": "Varnix One", "url": "one/releases.json", "description": "First board", "build": "abc"},
        {"name": "Varnix Two", "url": "/two.json", "extra": [1, 2]}
    ], "other": 1})");
    ASSERT_EQ(platforms.size(), 2u);
    // The build comes back in upper case, "abc" as "ABC". Unknown keys, in the entry or beside the
    // list, cause no message, and absent optional texts are empty.
    EXPECT_EQ(platforms[0], (VarnixPlatform{"Varnix One", "one/releases.json", "First board", "ABC"}));
    EXPECT_EQ(platforms[1], (VarnixPlatform{"Varnix Two", "/two.json", "", ""}));
    EXPECT_EQ(sink->text(), "");
}

// What the catalog says is shown as text: its control characters are written out, except
// the line breaks and tabs of a description of several lines. The URLs stay as they are.
TEST_F(RecordsTest, ControlTextIsWrittenOutInShownFields) {
    auto platforms = VarnixPlatform::loads(R"({"platforms": [
        {"name": "One\u001b[31m", "url": "a\u0007.json", "description": "Line 1\nLine 2\r\u001b[2J", "build": "x\u009b"}]})");
    ASSERT_EQ(platforms.size(), 1u);
    EXPECT_EQ(platforms[0], (VarnixPlatform{"One\\x1b[31m", "a\x07.json", "Line 1\nLine 2\\r\\x1b[2J", "X\\u009b"}));
    auto releases = VarnixRelease::loads(R"({"releases": [{"version": "1\n\u001b[32mDone!", "url": "r.zip",
        "sha256": "ab", "version_date": "2024\t1", "build_date": "\u0000", "description": "a\tb"}]})");
    ASSERT_EQ(releases.size(), 1u);
    // A version is a one-line field, so here the line break is written out as well, and so is the
    // tab in version_date below.
    EXPECT_EQ(releases[0].version, "1\\n\\x1b[32mDone!");
    EXPECT_EQ(releases[0].version_date, "2024\\t1");
    EXPECT_EQ(releases[0].build_date, "\\x00");
    EXPECT_EQ(releases[0].description, "a\tb");
    EXPECT_EQ(sink->text(), "");
}

TEST_F(RecordsTest, PlatformEntryWithoutUrlIsSkippedWithOneMessage) {
    auto platforms = VarnixPlatform::loads(R"({"platforms": [
        {"name": "A", "url": "a"}, {"name": "B"}, {"name": "C", "url": "c"}]})");
    ASSERT_EQ(platforms.size(), 2u);
    EXPECT_EQ(platforms[0].name, "A");
    EXPECT_EQ(platforms[1].name, "C");
    EXPECT_EQ(sink->text(), "Missing mandatory key(s) for platform entry, platform entry skipped.\n");
}

// A build of the wrong type costs the whole entry, unlike a wrong description, which is merely
// left out. A null counts as wrong; an absent key is fine.
TEST_F(RecordsTest, PlatformBuildMustBeText) {
    auto platforms = VarnixPlatform::loads(R"({"platforms": [
        {"name": "A", "url": "a", "build": 7}, {"name": "B", "url": "b", "build": null}, {"name": "C", "url": "c"}]})");
    ASSERT_EQ(platforms.size(), 1u);
    EXPECT_EQ(platforms[0].name, "C");
    EXPECT_EQ(count("Unexpected error: "), 2) << sink->text();
}

TEST_F(RecordsTest, EntriesThatAreNotObjectsAreSkipped) {
    // The first entry is a string that contains both key names, so a mere search for the keys
    // could take it for a platform.
    auto platforms = VarnixPlatform::loads(R"({"platforms": ["name url", 3, {"name": "C", "url": "c"}]})");
    ASSERT_EQ(platforms.size(), 1u);
    EXPECT_EQ(count("Unexpected error: platform entry is not a JSON object"), 2) << sink->text();
    auto releases = VarnixRelease::loads(R"({"releases": [[], {"version": "1", "url": "u", "sha256": "00"}]})");
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_EQ(count("Unexpected error: release entry is not a JSON object"), 1) << sink->text();
}

TEST_F(RecordsTest, ReleaseListCarriesThePlatform) {
    auto releases = VarnixRelease::loads(R"({"releases": [
        {"version": "1.2.0", "url": "fw-1.2.0.zip", "sha256": "AB12", "version_date": "2021-03-01 10:00",
         "build_date": "2021-03-01 09:00", "description": "Fixes", "signature_url": "sigs/fw-1.2.0.zip.minisig"},
        {"version": 2, "url": "fw-2.zip", "sha256": "cd"}]})",
                                         "VX1", "Varnix One");
    ASSERT_EQ(releases.size(), 2u);
    // Build and name come from the two arguments, not from the document. The digest keeps its
    // upper case.
    EXPECT_EQ(releases[0], (VarnixRelease{"1.2.0", "fw-1.2.0.zip", "AB12", "VX1", "Varnix One", "2021-03-01 10:00",
                                          "2021-03-01 09:00", "Fixes", "sigs/fw-1.2.0.zip.minisig"}));
    EXPECT_EQ(releases[1].version, "2");
    EXPECT_EQ(releases[1].signature_url, "");  // none named: the package's URL with ".minisig"
    EXPECT_EQ(releases[1].platform_build, "VX1");
    EXPECT_EQ(sink->text(), "");
}

// A release without sha256 is dropped without a word, whereas a platform without url is reported.
TEST_F(RecordsTest, ReleasesWithoutDigestAreSkippedSilently) {
    auto releases = VarnixRelease::loads(R"({"releases": [{"version": "1", "url": "a"}, {"version": "2", "url": "b"}]})");
    EXPECT_TRUE(releases.empty());
    EXPECT_EQ(sink->text(), "");
}

// No catalog text can show as other text: every C1 control and every direction or format
// character is written out in every field the window shows, and in the parser's message.
TEST_F(RecordsTest, DirectionAndFormatCharactersAreWrittenOutInShownFields) {
    for (const std::string& hidden : qvtest::hidden_characters()) {
        SCOPED_TRACE(qvtest::hex_of(hidden));
        sink->clear();
        // Bytes from 0xC0 up start a multi-byte UTF-8 character, which a JSON string may hold raw.
        // Entries that start with a lower byte are tried only in the broken document further down.
        if (static_cast<unsigned char>(hidden[0]) >= 0xC0) {  // JSON text holds only UTF-8
            const std::string h = hidden;
            auto platforms = VarnixPlatform::loads(R"({"platforms": [{"name": "One)" + h + R"(", "url": "a.json", )" +
                                                   R"("description": "D)" + h + R"(", "build": "b)" + h + R"("}]})");
            ASSERT_EQ(platforms.size(), 1u);
            for (const std::string& field : {platforms[0].name, platforms[0].description, platforms[0].build}) {
                EXPECT_EQ(qvtest::first_hidden(field), "") << field;
            }
            auto releases = VarnixRelease::loads(R"({"releases": [{"version": "1)" + h + R"(", "url": "r.zip", )" +
                                                     R"("sha256": "ab", "version_date": ")" + h + R"(", "build_date": ")" +
                                                     h + R"(", "description": "a)" + h + R"(b"}]})",
                                                 "B", "P");
            ASSERT_EQ(releases.size(), 1u);
            EXPECT_EQ(qvtest::first_hidden(releases[0].info_text()), "") << releases[0].info_text();
            for (const std::string& field : {releases[0].version, releases[0].version_date, releases[0].build_date,
                                             releases[0].description}) {
                EXPECT_EQ(qvtest::first_hidden(field), "") << field;
            }
        }
        LoadProblems problems;
        // Placed after the 1, outside any string, the character is a syntax error, so the parser's
        // message may quote it. Both places that carry the message are checked, the output and
        // problems.document.
        EXPECT_TRUE(VarnixRelease::loads("{\"releases\": [1" + hidden + "]}", "", "", &problems).empty());
        EXPECT_EQ(qvtest::first_hidden(sink->text()), "") << sink->text();
        EXPECT_EQ(qvtest::first_hidden(problems.document), "") << problems.document;
    }
}

TEST_F(RecordsTest, BrokenDocumentsGiveNoRecords) {
    // KEY stands for "platforms" or "releases".
    struct Case {
        std::string document;
        const char* message;
    };
    // The first three fail in the parser: empty, cut short, and a byte that is not UTF-8. The last
    // four parse but have the wrong shape; a list that is null is an error, although a missing one
    // is not.
    const Case cases[] = {
        {"", "JSON error: "},
        {"{\"KEY\": [", "JSON error: "},
        {"{\"KEY\": [{\"name\": \"\xff\", \"url\": \"u\"}]}", "JSON error: "},
        {"null", "Unexpected error: "},
        {"[]", "Unexpected error: "},
        {"{\"KEY\": {}}", "Unexpected error: "},
        {"{\"KEY\": null}", "Unexpected error: "},
    };
    // Takes the document by value, so the table's entry stays intact for the second loader.
    // Documents without KEY, such as "null", pass unchanged.
    auto with_key = [](std::string document, const std::string& key) {
        if (auto at = document.find("KEY"); at != std::string::npos) document.replace(at, 3, key);
        return document;
    };
    for (const auto& c : cases) {
        sink->clear();
        EXPECT_TRUE(VarnixPlatform::loads(with_key(c.document, "platforms")).empty()) << c.document;
        EXPECT_TRUE(VarnixRelease::loads(with_key(c.document, "releases")).empty()) << c.document;
        // Two, since each of the two loaders reports once. The equal count of line breaks shows
        // that each report is one line and that nothing else was written.
        EXPECT_EQ(count(c.message), 2) << c.document << " -> " << sink->text();
        EXPECT_EQ(count("\n"), 2) << sink->text();
    }
}

TEST_F(RecordsTest, AbsentListMeansNoRecords) {
    EXPECT_TRUE(VarnixPlatform::loads("{}").empty());
    EXPECT_TRUE(VarnixRelease::loads(R"({"platforms": []})").empty());
    EXPECT_EQ(sink->text(), "");
}

TEST_F(RecordsTest, DeepNestingIsRefused) {
    std::string document = "{\"platforms\": [{\"name\": \"n\", \"url\": \"u\", \"x\": ";
    // Every bracket is closed, so the text is valid JSON and only its depth, 3 + 100000 levels,
    // can refuse it.
    document += std::string(100000, '[') + std::string(100000, ']') + "}]}";
    EXPECT_TRUE(VarnixPlatform::loads(document).empty());
    EXPECT_EQ(count("JSON error: nesting deeper than 64 levels"), 1) << sink->text().substr(0, 200);
}

TEST_F(RecordsTest, NestingUpToTheLimitIsRead) {
    // The document, the list and the entry take three levels; 61 more reach the limit.
    auto document = [](size_t extra) {
        return R"({"releases": [{"version": "1", "url": "u", "sha256": "s", "x": )" + std::string(extra, '[') +
               std::string(extra, ']') + "}]}";
    };
    EXPECT_EQ(VarnixRelease::loads(document(61)).size(), 1u);
    EXPECT_EQ(sink->text(), "");
    // One level more, 3 + 62 = 65, and the whole document is refused, not only the entry that
    // nests too deep.
    EXPECT_TRUE(VarnixRelease::loads(document(62)).empty());
    EXPECT_EQ(count("JSON error: nesting deeper than 64 levels"), 1) << sink->text();
}

// A long list is read in one pass: every release, in order (the reading time of such lists
// is measured by hand, not here).
TEST_F(RecordsTest, LongReleaseListsAreReadWhole) {
    const size_t n = 20000;
    std::string document = R"({"releases": [)";
    for (size_t i = 0; i < n; ++i) {
        // Doubled braces are fmt's way to write a literal one. For i = 5 this appends ,{"version":
        // "5", "url": "r5.zip", "sha256": "ab", "extra": [[5]]} and for i = 0 the leading comma is
        // omitted.
        document += (i ? "," : "") + fmt::format(R"({{"version": "{}", "url": "r{}.zip", "sha256": "ab", "extra": [[{}]]}})", i, i, i);
    }
    document += "]}";
    auto releases = VarnixRelease::loads(document, "B", "Board");
    ASSERT_EQ(releases.size(), n);
    EXPECT_EQ(releases[0].version, "0");
    EXPECT_EQ(releases[n - 1].url, "r" + std::to_string(n - 1) + ".zip");
    EXPECT_EQ(sink->text(), "");
}

// Text fields take strings and integers. A mandatory field of another type skips its entry,
// an optional one is left out; either way with one note per field.
TEST_F(RecordsTest, WronglyTypedFieldsAreSkippedWithOneNoteEach) {
    LoadProblems problems;
    auto platforms = VarnixPlatform::loads(R"({"platforms": [
        {"name": 1.5, "url": "a"},
        {"name": "B", "url": true},
        {"name": "C", "url": "c", "description": {"x": 1}},
        {"name": 7, "url": "d", "description": null}
    ]})", &problems);
    ASSERT_EQ(platforms.size(), 2u);
    EXPECT_EQ(platforms[0].name, "C");
    EXPECT_EQ(platforms[0].description, "");
    EXPECT_EQ(platforms[1].name, "7") << "an integer is text";
    // Counts dropped entries only: platforms C and 7 each lost a description but were kept.
    EXPECT_EQ(problems.skipped, 2u);
    EXPECT_EQ(problems.document, "");
    EXPECT_EQ(count("Warning: platform entry skipped: \"name\" is a fractional number, not text."), 1) << sink->text();
    EXPECT_EQ(count("Warning: platform entry skipped: \"url\" is true or false, not text."), 1) << sink->text();
    EXPECT_EQ(count("Warning: platform 'C': \"description\" is an object, not text; it is left out."), 1);
    EXPECT_EQ(count("Warning: platform '7': \"description\" is null, not text; it is left out."), 1);
    EXPECT_EQ(count("\n"), 4) << sink->text();

    sink->clear();
    auto releases = VarnixRelease::loads(R"({"releases": [
        {"version": [1], "url": "a", "sha256": "s"},
        {"version": "2", "url": "b", "sha256": "s", "build_date": 3.25, "version_date": 20210601}
    ]})", "B", "Board", &problems);
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_EQ(releases[0].build_date, "");
    EXPECT_EQ(releases[0].version_date, "20210601");
    // One, not three: loads() sets the count anew instead of adding to the 2 left from the
    // platforms above.
    EXPECT_EQ(problems.skipped, 1u);
    EXPECT_EQ(count("Warning: release entry skipped: \"version\" is a list, not text."), 1) << sink->text();
    EXPECT_EQ(count("Warning: release '2': \"build_date\" is a fractional number, not text; it is left out."), 1);
    EXPECT_EQ(count("\n"), 2) << sink->text();
}

TEST_F(RecordsTest, DocumentProblemsAreToldInWords) {
    const std::pair<const char*, const char*> cases[] = {
        {"{\"platforms\": [", "it is not valid JSON"},
        {"[]", "it is not a list of the expected form"},
        {"{\"platforms\": 3}", "it is not a list of the expected form"},
    };
    for (const auto& [document, reason] : cases) {
        LoadProblems problems;
        // A leftover value, to show that loads() resets the count even when the document itself
        // fails.
        problems.skipped = 9;
        EXPECT_TRUE(VarnixPlatform::loads(document, &problems).empty());
        EXPECT_EQ(problems.document.rfind(reason, 0), 0u) << document << " -> " << problems.document;
        EXPECT_EQ(problems.skipped, 0u);
    }
}

TEST(ReleaseInfoText, FiveLines) {
    VarnixRelease release{"1.2.0", "u", "s", "VX1", "Varnix One", "2021-03-01", "2021-02-28", "Fixes", ""};
    // URL, digest and build do not appear in the text: of the nine values five are printed, each
    // behind its label.
    EXPECT_EQ(release.info_text(),
              "Platform: Varnix One\nVersion: 1.2.0\nVersion Date/Time: 2021-03-01\nBuild Date/Time: 2021-02-28\n"
              "Description: Fixes\n");
    auto minimal = VarnixRelease::as_release(nlohmann::json::parse(R"({"version": "3", "url": "u", "sha256": "s"})"), "", "");
    // as_release() can come back empty, so this must hold before the result is dereferenced.
    ASSERT_TRUE(minimal);
    EXPECT_EQ(minimal->info_text(), "Platform: \nVersion: 3\nVersion Date/Time: \nBuild Date/Time: \nDescription: \n");
}

}  // namespace
}  // namespace catalog
