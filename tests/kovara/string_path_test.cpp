// File-path members of the wide string: parts, joining, relative paths,
// find patterns and normalisation.
#include "common/kovara/ksys_string.h"

#include "tests/kovara/parser_test_support.h"

#include <gtest/gtest.h>
#include <string>

using KSystem::KString;
using ParserTestSupport::Text;

namespace {

TEST(StringPath, Parts)
{
    // The directory part keeps its closing separator, so "C:\dir\" is 7 units and the name starts
    // at index 7. The extension begins after the last dot and the title ends before it: "name.tar"
    // and "gz".
    KString path(L"C:\\dir\\name.tar.gz");
    EXPECT_EQ(7, path.GetFileNameIndex());
    EXPECT_STREQ(L"name.tar.gz", path.GetFileNamePart());
    EXPECT_STREQ(L"gz", path.GetFileExtensionPart());
    EXPECT_EQ(L"name.tar", Text(path.GetFileTitlePart()));
    EXPECT_EQ(L"C:\\dir\\", Text(path.GetFileDirectoryPart()));
    EXPECT_EQ(L"C:", Text(path.GetFileDrivePart()));

    KString dir(L"C:\\dir\\");
    EXPECT_STREQ(L"", dir.GetFileNamePart());
    EXPECT_EQ(L"", Text(dir.GetFileTitlePart()));

    // The dot in "b.c" lies before the last separator and must not count as an extension. With
    // none found, the index is the text length, 12, so the extension part is the empty text at the
    // terminator.
    KString plain(L"a/b.c/readme");
    EXPECT_STREQ(L"", plain.GetFileExtensionPart());
    EXPECT_EQ(12, plain.GetFileExtensionIndex());
    EXPECT_EQ(L"readme", Text(plain.GetFileTitlePart()));

    // The extra separator splits too.
    KString custom(L"pack|sub|x.bin");
    EXPECT_STREQ(L"x.bin", custom.GetFileNamePart(L'|'));
    EXPECT_EQ(L"pack|sub|", Text(custom.GetFileDirectoryPart(L'|')));

    // A drive may be longer than one letter, but its colon has to come before the first separator;
    // in "dir/a:b" it comes after one.
    EXPECT_EQ(L"assets:", Text(KString(L"assets://dir/x").GetFileDrivePart()));
    EXPECT_EQ(L"", Text(KString(L"dir/a:b").GetFileDrivePart()));

    // Without a buffer the pointer-returning parts still give an empty text; EXPECT_STREQ would
    // fail on null.
    KString empty;
    EXPECT_STREQ(L"", empty.GetFileNamePart());
    EXPECT_STREQ(L"", empty.GetFileExtensionPart());
    EXPECT_EQ(L"", Text(empty.GetFileDirectoryPart()));
}

TEST(StringPath, OffsetFilePath)
{
    struct Case
    {
        const wchar_t *base;
        const wchar_t *relative;
        // Written between the two parts when the base does not already end in a separator:
        // "C:\data/" keeps its slash and '|' never appears.
        wchar_t sep;
        const wchar_t *expected;
    } cases[] = {
        {L"C:\\data", L"sub\\a.txt", L'\\', L"C:\\data\\sub\\a.txt"},
        {L"C:\\data\\", L"a.txt", L'\\', L"C:\\data\\a.txt"},
        {L"C:\\data/", L"a.txt", L'|', L"C:\\data/a.txt"},
        {L"C:\\data", L"D:\\x", L'\\', L"D:\\x"},
        {L"C:\\data", L"http://h/x", L'\\', L"http://h/x"},
        {L"C:\\data", L"\\x", L'\\', L"C:\\x"},
        {L"C:\\data", L"/x", L'\\', L"C:/x"},
        {L"assets://pack/data", L"/x", L'/', L"assets://x"},
        {L"assets://pack/data", L"\\x", L'/', L"assets:\\x"},
        {L"data", L"\\x", L'\\', L"\\x"},
        {L"", L"x", L'\\', L"x"},
        {L"C:\\data", L"", L'\\', L"C:\\data"},
        {L"base", L"a", L'/', L"base/a"},
        {L"dir", L"a:b\\c", L'\\', L"a:b\\c"},
        {L"dir", L"a\\b:c", L'\\', L"dir\\a\\b:c"},
    };
    // A relative path with its own drive or scheme replaces the base. One that starts with a
    // separator keeps just the base's drive: "C:\data" and "\x" give "C:\x", while "data" has no
    // drive to give. The "assets:" base with "/x" comes out with two slashes.
    for (const Case &c : cases)
        EXPECT_EQ(c.expected, Text(KString(c.base).OffsetFilePath(c.relative, c.sep)))
            << c.base << L" + " << c.relative;
    EXPECT_EQ(L"C:\\data", Text(KString(L"C:\\data").OffsetFilePath((const wchar_t *)nullptr)));
    EXPECT_EQ(L"C:\\data\\x", Text(KString(L"C:\\data").OffsetFilePath(KString(L"x"))));
    EXPECT_EQ(L"C:\\data", Text(KString(L"C:\\data").OffsetFilePath(KString())));
}

TEST(StringPath, RelativeFilePath)
{
    struct Case
    {
        const wchar_t *base;
        const wchar_t *full;
        // The highest number of parent steps. From a\b\c\d\e\f to a\x takes five, which a limit of
        // 5 allows; one more level, g, takes six and the full path comes back unchanged.
        int limit;
        const wchar_t *expected;
    } cases[] = {
        {L"a\\b", L"a\\b\\c\\d.txt", 5, L"c\\d.txt"},
        {L"a\\b\\", L"a\\b\\c", 5, L"c"},
        {L"a\\b\\c", L"a\\b\\x.txt", 5, L"..\\x.txt"},
        {L"a\\b\\c", L"a\\x", 5, L"..\\..\\x"},
        {L"a\\b\\c\\d\\e\\f\\g", L"a\\x", 5, L"a\\x"},
        {L"a\\b\\c\\d\\e\\f", L"a\\x", 5, L"..\\..\\..\\..\\..\\x"},
        {L"a\\b\\c", L"a\\x", 1, L"a\\x"},
        {L"a\\b", L"a\\b", 5, L""},
        {L"a\\bc", L"a\\b\\x", 5, L"..\\b\\x"},
        {L"", L"x\\y", 5, L"x\\y"},
        {L"a\\b", L"", 5, L""},
    };
    // Whole parts are compared, not units: "a\bc" and "a\b\x" share just "a", hence "..\b\x". A
    // closing separator on the base adds no level.
    for (const Case &c : cases)
        EXPECT_EQ(c.expected, Text(KString(c.base).RelativeFilePath(c.full, c.limit)))
            << c.base << L" / " << c.full;
    // Other separators: the given one is written for each level.
    EXPECT_EQ(L"../x", Text(KString(L"a/b").RelativeFilePath(L"a/x", 5, L'/')));
    EXPECT_EQ(L"", Text(KString(L"a").RelativeFilePath(nullptr)));
}

TEST(StringPath, FindPatternAndNormalize)
{
    EXPECT_EQ(L"C:\\dir\\*.*", Text(KString(L"C:\\dir").GetFindPattern()));
    EXPECT_EQ(L"C:\\dir\\*.*", Text(KString(L"C:\\dir\\").GetFindPattern()));
    EXPECT_EQ(L"C:/dir/*.*", Text(KString(L"C:/dir/").GetFindPattern()));
    // An empty path gets no leading separator, which would turn the pattern into one for the root.
    EXPECT_EQ(L"*.*", Text(KString().GetFindPattern()));

    struct Case
    {
        // A "." or ".." part is resolved when a separator follows it, so "a/b/.." stays as it is.
        // A ".." with nothing before it is dropped, and names such as "..a" are ordinary parts.
        const wchar_t *path;
        const wchar_t *expected;
    } cases[] = {
        {L"a/./b/../c", L"a/c"},
        {L"../x", L"x"},
        {L"../../x", L"x"},
        {L"a/b/..", L"a/b/.."},
        {L"a/b/.", L"a/b/."},
        {L"a\\b\\..\\..\\c", L"c"},
        {L"x/a/b/../../c", L"x/c"},
        {L"./././a", L"a"},
        {L"a/b/c", L"a/b/c"},
        {L"..a/.b/", L"..a/.b/"},
        {L"", L""},
    };
    for (const Case &c : cases)
    {
        KString s(c.path);
        s.NormalizeFilePath();
        EXPECT_EQ(c.expected, Text(s)) << c.path;
        // The path is shortened in place, so the terminator has to move along with the new length.
        if (s.GetBuffer() != nullptr)
        {
            EXPECT_EQ(0, s.GetBuffer()[s.GetLength()]);
        }
    }
}

} // namespace
