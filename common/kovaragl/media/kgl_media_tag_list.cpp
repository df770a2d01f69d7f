/*
 * Turns a description text into a list of named records and back, and reads typed values out of
 * single records. ParseDescription replaces the list; AddTag appends to it by table index, and
 * FormatDescription writes the records in list order. The typed getters go from an index to its
 * name, then through FindTag to the contents, and the numeric ones parse these afresh at each
 * call. Records live on the heap, so pointers to them hold until the list is cleared, parsed into
 * or destroyed.
 */
#include "common/kovaragl/media/kgl_media_tag_list.h"

#include "common/kovara/ksys_string_parser.h"

#include <cstring>
#include <new>

namespace Qorda {

namespace {

// Entries stand in the order of the index enum in the header; a name moved here without its enum
// value would make the getters read another tag.
const wchar_t *const kTagNames[KGLMediaTagList::tagNameCount] = {
    L"title",        L"vocal-player",   L"composer", L"arranger", L"source",  L"track",
    L"release-date", L"genre",          L"rewind-point", L"end-loop-point", L"hot-spot",
    L"resolution",   L"comment",        L"words",    L"reference-file",
};

const wchar_t kByteOrderMark = 0xFEFF;

// Takes in the line breaks and all other codes up to 0x20, so loops that must stay on their line
// also test IsLineBreak.
bool IsTagSpace(wchar_t c) { return c <= 0x20 || c == 0xA0 || c == kByteOrderMark; }
bool IsLineBreak(wchar_t c) { return c == L'\r' || c == L'\n'; }

// The index after the line break that ends the line holding i (the end of
// the text when there is none).
uint32_t NextLine(const wchar_t *p, uint32_t n, uint32_t i)
{
    while (i < n && !IsLineBreak(p[i]))
        ++i;
    // CR LF is passed as one break, so it leaves no empty line behind; a lone CR or LF ends a line
    // as well.
    if (i < n && p[i] == L'\r')
    {
        ++i;
        if (i < n && p[i] == L'\n')
            ++i;
    }
    else if (i < n && p[i] == L'\n')
        ++i;
    return i;
}

// Integers of a tag's contents: the count read into values (at most
// count), each after a separator when one is given.
int ReadIntegers(const KSystem::KString *pContents, int64_t *values, int count, const wchar_t *separators,
                 int flags)
{
    if (pContents == nullptr)
        return 0;
    KSystem::KStringParser parser(*pContents);
    int read = 0;
    while (read < count)
    {
        if (read > 0 && parser.HasToComeChar(separators) == 0)
            break;
        int type = KSystem::KStringParser::numberInvalid;
        const int64_t value = parser.NextInteger(&type, flags);
        if (type == KSystem::KStringParser::numberInvalid)
            break;
        values[read++] = value;
    }
    return read;
}

} // namespace

KGLMediaTagList::KGLMediaTagList() {}

KGLMediaTagList::~KGLMediaTagList() {}

const wchar_t *KGLMediaTagList::TagName(int nameIndex)
{
    return nameIndex >= 0 && nameIndex < tagNameCount ? kTagNames[nameIndex] : nullptr;
}

void KGLMediaTagList::RemoveAll() { m_tags.clear(); }

// Appends without looking for an equal name. FindTag returns the first match, so a second record
// of the same name is written by FormatDescription but not found by the getters.
int KGLMediaTagList::AddTag(int nameIndex, const wchar_t *pwszContents)
{
    const wchar_t *pwszName = TagName(nameIndex);
    if (pwszName == nullptr)
        return -1;
    std::unique_ptr<Tag> tag(new (std::nothrow) Tag());
    if (!tag)
        return -1;
    tag->name = pwszName;
    if (pwszContents != nullptr)
        tag->contents = pwszContents;
    m_tags.push_back(std::move(tag));
    return static_cast<int>(m_tags.size() - 1);
}

void KGLMediaTagList::ParseDescription(const wchar_t *pwszText)
{
    RemoveAll();
    if (pwszText == nullptr)
        return;
    // The writer's own text begins with U+FEFF: one is passed over.
    const wchar_t *p = pwszText[0] == kByteOrderMark ? pwszText + 1 : pwszText;
    const uint32_t n = static_cast<uint32_t>(KSystem::KString::TextLength(p));
    // An empty text ends up here too and gives one comment record with empty contents, where a
    // null text gives no record.
    if (n == 0 || p[0] != L'#')
    {
        std::unique_ptr<Tag> tag(new (std::nothrow) Tag());
        if (!tag)
            return;
        tag->name = kTagNames[tagComment];
        tag->contents.SetString(p, static_cast<int>(n));
        m_tags.push_back(std::move(tag));
        return;
    }
    uint32_t i = 0;
    for (;;)
    {
        while (i < n && IsTagSpace(p[i]) && !IsLineBreak(p[i]))
            ++i;
        if (i >= n || p[i] != L'#')
            break;
        ++i;
        while (i < n && IsTagSpace(p[i]) && !IsLineBreak(p[i]))
            ++i;
        const uint32_t nameStart = i;
        // The name ends at the first blank, and NextLine then drops the rest of the line: "#title
        // x" gives the name "title".
        while (i < n && !IsTagSpace(p[i]))
            ++i;
        std::unique_ptr<Tag> tag(new (std::nothrow) Tag());
        if (!tag)
            return;
        tag->name.SetString(p + nameStart, static_cast<int>(i - nameStart));
        i = NextLine(p, n, i);
        // Contents: every line up to one that begins with a single "#".
        while (i < n)
        {
            if (p[i] == L'#' && (i + 1 >= n || p[i + 1] != L'#'))
                break;
            // Drops one # of a doubled pair, so "##5" comes back as "#5". The line break stays in
            // the contents.
            const uint32_t lineStart = p[i] == L'#' ? i + 1 : i;
            const uint32_t lineEnd = NextLine(p, n, i);
            tag->contents.AppendText(p + lineStart, static_cast<int>(lineEnd - lineStart));
            i = lineEnd;
        }
        m_tags.push_back(std::move(tag));
    }
}

// Writes the form ParseDescription reads. A title holding "A", LF, "#B" becomes "#title" CR LF "A"
// LF "##B" CR LF.
void KGLMediaTagList::FormatDescription(KSystem::KString &text) const
{
    text = nullptr;
    text.AppendChar(kByteOrderMark);
    for (const std::unique_ptr<Tag> &tag : m_tags)
    {
        text.AppendChar(L'#');
        text.Append(tag->name);
        text.AppendText(L"\r\n");
        const wchar_t *p = tag->contents.GetBuffer();
        const uint32_t n = tag->contents.GetLength();
        bool lineStart = true;
        for (uint32_t i = 0; i < n; ++i)
        {
            // Every contents line that begins with "#" gets one more.
            if (lineStart && p[i] == L'#')
                text.AppendChar(L'#');
            text.AppendChar(p[i]);
            lineStart = IsLineBreak(p[i]);
        }
        // The next tag's # has to begin a line. Empty contents get a bare CR LF, which
        // GetContentsText strips again.
        if (n < 2 || p[n - 2] != L'\r' || p[n - 1] != L'\n')
            text.AppendText(L"\r\n");
    }
}

const KGLMediaTagList::Tag *KGLMediaTagList::FindTag(const wchar_t *pwszName) const
{
    for (const std::unique_ptr<Tag> &tag : m_tags)
    {
        if (pwszName == nullptr ? tag->name.GetLength() == 0 : tag->name == pwszName)
            return tag.get();
    }
    return nullptr;
}

const KSystem::KString *KGLMediaTagList::GetTagContents(const wchar_t *pwszName) const
{
    const Tag *pTag = FindTag(pwszName);
    return pTag != nullptr ? &pTag->contents : nullptr;
}

const KSystem::KString *KGLMediaTagList::GetContents(int nameIndex) const
{
    const wchar_t *pwszName = TagName(nameIndex);
    // An index outside the table must not reach FindTag as a null name, which would match a record
    // with an empty name.
    return pwszName != nullptr ? GetTagContents(pwszName) : nullptr;
}

bool KGLMediaTagList::GetContentsText(int nameIndex, KSystem::KString &text) const
{
    const KSystem::KString *pContents = GetContents(nameIndex);
    if (pContents == nullptr)
        return false;
    int n = static_cast<int>(pContents->GetLength());
    // Strips all trailing CR and LF, so "A" followed by two empty lines gives "A". When the tag is
    // absent, text is left untouched.
    while (n > 0 && (pContents->CharCodeAt(n - 1) == L'\r' || pContents->CharCodeAt(n - 1) == L'\n'))
        --n;
    text.SetString(pContents->GetBuffer(), n);
    return true;
}

int32_t KGLMediaTagList::GetTrack() const
{
    int64_t value;
    return ReadIntegers(GetContents(tagTrack), &value, 1, nullptr, 0) == 1 ? static_cast<int32_t>(value) : -1;
}

int KGLMediaTagList::GetReleaseDate(KSystem::KDateTime &date) const
{
    std::memset(&date, 0, sizeof(date));
    int64_t values[3];
    if (ReadIntegers(GetContents(tagReleaseDate), values, 3, L"/", 0) != 3)
        return 1;
    date.m_nYear = static_cast<int16_t>(values[0]);
    date.m_nMonth = static_cast<uint16_t>(values[1]);
    date.m_nDay = static_cast<uint16_t>(values[2]);
    return 0;
}

int32_t KGLMediaTagList::GetRewindPoint(int n) const
{
    // The limit bounds the vector below, since the integers before the n-th have to be read too:
    // with "100,2000", n = 1 gives 2000 and n = 2 gives -1.
    if (n < 0 || n >= 1024)
        return -1;
    std::vector<int64_t> values(static_cast<size_t>(n) + 1);
    return ReadIntegers(GetContents(tagRewindPoint), values.data(), n + 1, L",", 0) == n + 1
               ? static_cast<int32_t>(values[n])
               : -1;
}

int32_t KGLMediaTagList::GetEndLoopPoint() const
{
    const KSystem::KString *pEnd = GetContents(tagEndLoopPoint);
    // The fallback is for an absent tag; one that is present but holds no number gives -1.
    if (pEnd == nullptr)
        return GetRewindPoint(1);
    int64_t value;
    return ReadIntegers(pEnd, &value, 1, nullptr, 0) == 1 ? static_cast<int32_t>(value) : -1;
}

int KGLMediaTagList::GetHotSpot(int32_t &x, int32_t &y) const
{
    x = 0;
    y = 0;
    int64_t values[2] = {0, 0};
    const int read =
        ReadIntegers(GetContents(tagHotSpot), values, 2, L",", KSystem::KStringParser::ctrlCStyleNumber);
    x = static_cast<int32_t>(values[0]);
    y = static_cast<int32_t>(values[1]);
    return read == 2 ? 0 : 1;
}

int32_t KGLMediaTagList::GetResolution() const
{
    const KSystem::KString *pContents = GetContents(tagResolution);
    if (pContents == nullptr)
        return -1;
    KSystem::KStringParser parser(*pContents);
    int type = KSystem::KStringParser::numberInvalid;
    const double value = parser.NextRealNumber(&type, 0);
    if (type == KSystem::KStringParser::numberInvalid)
        return -1;
    const double scaled = value * 100.0;
    // Written as a negated range so that NaN fails as well; converting a double outside the
    // int32_t range would be undefined. 72.5 gives 7250.
    if (!(scaled > -2147483648.0 && scaled < 2147483648.0))
        return -1;
    return static_cast<int32_t>(scaled);
}

} // namespace Qorda
