// The description tag list: parsing, formatting and the typed getters.
#include "common/kovaragl/media/kgl_media_tag_list.h"

#include <gtest/gtest.h>

#include <string>

using Qorda::KGLMediaTagList;

namespace {

// A null string becomes a visible marker, so a failed lookup shows up as a readable mismatch
// instead of a crash. The length is passed explicitly, so no terminator is relied on.
std::wstring Text(const KSystem::KString *s)
{
    return s == nullptr ? L"<null>" : std::wstring(s->GetBuffer(), s->GetLength());
}

} // namespace

TEST(MediaTagList, ParsesTagsAndEscapedLines)
{
    KGLMediaTagList tags;
    tags.ParseDescription(L"#title\r\nA\r\n##B\r\n#genre\r\nC\r\n");
    ASSERT_EQ(2u, tags.GetCount());
    EXPECT_EQ(L"A\r\n#B\r\n", Text(tags.GetTagContents(L"title")));
    EXPECT_EQ(L"C\r\n", Text(tags.GetContents(KGLMediaTagList::tagGenre)));
    // Names match as a whole; a prefix of a present tag finds nothing.
    EXPECT_EQ(nullptr, tags.FindTag(L"titl"));

    // Text that opens without a tag line becomes one "comment" tag, and the later line starting
    // with # stays plain text in it. The count of 1 also shows that parsing replaces the earlier
    // list.
    tags.ParseDescription(L"plain words\r\n#not a tag");
    ASSERT_EQ(1u, tags.GetCount());
    EXPECT_EQ(L"plain words\r\n#not a tag", Text(tags.GetTagContents(L"comment")));

    // One leading U+FEFF (the writer's own) is passed over.
    tags.ParseDescription(L"\xFEFF#hot-spot\r\n-3,7\r\n");
    ASSERT_EQ(1u, tags.GetCount());
    EXPECT_EQ(L"-3,7\r\n", Text(tags.GetTagContents(L"hot-spot")));

    // A name ends at the first space; a bare "#" names an empty tag.
    tags.ParseDescription(L"#words extra\nline\n#\nlast");
    ASSERT_EQ(2u, tags.GetCount());
    EXPECT_EQ(L"line\n", Text(tags.GetTagContents(L"words")));
    EXPECT_EQ(L"last", Text(tags.GetTagContents(nullptr)));

    // A null description is accepted and empties the list.
    tags.ParseDescription(nullptr);
    EXPECT_EQ(0u, tags.GetCount());
}

TEST(MediaTagList, FormatThenParseRoundTrip)
{
    KGLMediaTagList tags;
    EXPECT_EQ(0, tags.AddTag(KGLMediaTagList::tagTitle, L"#first\r\nsecond\r\n##third"));
    EXPECT_EQ(1, tags.AddTag(KGLMediaTagList::tagComposer, L"\x4F5C\x66F2"));
    // AddTag returns the new tag's index. The name count is one past the last valid name, so it
    // gives -1 and adds nothing.
    EXPECT_EQ(-1, tags.AddTag(KGLMediaTagList::tagNameCount, L"x"));
    KSystem::KString text;
    tags.FormatDescription(text);
    const std::wstring formatted(text.GetBuffer(), text.GetLength());
    // Each contents line that starts with # gains one more, so "##third" is stored as "###third".
    // A missing final line end is added, which is why the contents read back below end in \r\n
    // although they were added without it.
    EXPECT_EQ(L"\xFEFF#title\r\n##first\r\nsecond\r\n###third\r\n#composer\r\n\x4F5C\x66F2\r\n", formatted);
    KGLMediaTagList back;
    back.ParseDescription(text.GetTerminatedText());
    ASSERT_EQ(2u, back.GetCount());
    EXPECT_EQ(L"#first\r\nsecond\r\n##third\r\n", Text(back.GetContents(KGLMediaTagList::tagTitle)));
    EXPECT_EQ(L"\x4F5C\x66F2\r\n", Text(back.GetContents(KGLMediaTagList::tagComposer)));
}

TEST(MediaTagList, TypedGetters)
{
    KGLMediaTagList tags;
    EXPECT_EQ(-1, tags.GetTrack());
    EXPECT_EQ(-1, tags.GetRewindPoint(0));
    EXPECT_EQ(-1, tags.GetEndLoopPoint());
    EXPECT_EQ(-1, tags.GetResolution());
    int32_t x = 5, y = 5;
    EXPECT_EQ(1, tags.GetHotSpot(x, y));
    EXPECT_EQ(0, x);
    EXPECT_EQ(0, y);

    tags.AddTag(KGLMediaTagList::tagTrack, L" 12\r\n");
    tags.AddTag(KGLMediaTagList::tagRewindPoint, L"10, 20 ,30\r\n");
    // The resolution is returned in hundredths: 2.5 gives 250.
    tags.AddTag(KGLMediaTagList::tagResolution, L"2.5");
    tags.AddTag(KGLMediaTagList::tagReleaseDate, L"2004/07/09");
    tags.AddTag(KGLMediaTagList::tagHotSpot, L"0x10,-7");
    EXPECT_EQ(12, tags.GetTrack());
    EXPECT_EQ(10, tags.GetRewindPoint(0));
    EXPECT_EQ(20, tags.GetRewindPoint(1));
    EXPECT_EQ(30, tags.GetRewindPoint(2));
    EXPECT_EQ(-1, tags.GetRewindPoint(3));
    // With no end-loop-point tag yet, the second rewind-point number, 20, serves instead. Once the
    // tag is added below, its 99 wins.
    EXPECT_EQ(20, tags.GetEndLoopPoint());
    EXPECT_EQ(250, tags.GetResolution());
    KSystem::KDateTime date;
    ASSERT_EQ(0, tags.GetReleaseDate(date));
    EXPECT_EQ(2004, date.m_nYear);
    EXPECT_EQ(7, date.m_nMonth);
    EXPECT_EQ(9, date.m_nDay);
    EXPECT_EQ(0, date.m_nHour);
    EXPECT_EQ(0, tags.GetHotSpot(x, y));
    EXPECT_EQ(16, x);
    EXPECT_EQ(-7, y);

    tags.AddTag(KGLMediaTagList::tagEndLoopPoint, L"99");
    EXPECT_EQ(99, tags.GetEndLoopPoint());
    KGLMediaTagList partial;
    partial.AddTag(KGLMediaTagList::tagReleaseDate, L"2004/07");
    partial.AddTag(KGLMediaTagList::tagHotSpot, L"4");
    // A date without a day is refused and clears the 2004 left in the variable by the earlier
    // read.
    EXPECT_EQ(1, partial.GetReleaseDate(date));
    EXPECT_EQ(0, date.m_nYear);
    // A hot spot with one number still reports failure, yet x keeps the 4 that was read and y
    // becomes 0.
    EXPECT_EQ(1, partial.GetHotSpot(x, y));
    EXPECT_EQ(4, x);
    EXPECT_EQ(0, y);
}
