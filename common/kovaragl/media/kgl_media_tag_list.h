// The tags of a media file's description text: named texts such as the
// title, the loop points of sound, or the hot spot and reference file of an
// image.
//
// Text form: each tag is a line "#" name CR LF followed by its contents;
// a contents line that begins with "#" is written with a second "#" in
// front.  The whole text begins with U+FEFF.  A text that does not begin
// with "#" (after one leading U+FEFF) is a single "comment" tag.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_date_time.h"
#include "common/kovara/ksys_string.h"

#include <memory>
#include <vector>

namespace Qorda {

class NSL_EXPORT KGLMediaTagList
{
public:
    struct Tag
    {
        KSystem::KString name;
        KSystem::KString contents;
    };

    // Indices of the tag-name table.
    enum : int
    {
        tagTitle = 0,
        tagVocalPlayer,
        tagComposer,
        tagArranger,
        tagSource,
        tagTrack,
        tagReleaseDate,
        tagGenre,
        tagRewindPoint,
        tagEndLoopPoint,
        tagHotSpot,
        tagResolution,
        tagComment,
        tagWords,
        tagReferenceFile,
        tagNameCount,
    };

    KGLMediaTagList();
    ~KGLMediaTagList();
    KGLMediaTagList(const KGLMediaTagList &) = delete;
    KGLMediaTagList &operator=(const KGLMediaTagList &) = delete;

    // The name of table entry nameIndex; null outside the table.
    static const wchar_t *TagName(int nameIndex);

    // Replaces the list with the tags of the text; null leaves it empty.
    void ParseDescription(const wchar_t *pwszText);
    void FormatDescription(KSystem::KString &text) const;
    // The new record's index; -1 for an index outside the table.
    int AddTag(int nameIndex, const wchar_t *pwszContents);
    void RemoveAll();

    uint32_t GetCount() const { return static_cast<uint32_t>(m_tags.size()); }
    const Tag *GetTag(uint32_t index) const { return index < m_tags.size() ? m_tags[index].get() : nullptr; }
    // Whole-name comparison; a null name finds a record with an empty name.
    const Tag *FindTag(const wchar_t *pwszName) const;
    const KSystem::KString *GetTagContents(const wchar_t *pwszName) const;
    const KSystem::KString *GetContents(int nameIndex) const;
    // A tag's contents without the line break that ends its last line into
    // text; false when the tag is absent.
    bool GetContentsText(int nameIndex, KSystem::KString &text) const;

    // "track", or -1.
    int32_t GetTrack() const;
    // 0 when "release-date" holds year/month/day (into the record's first
    // three fields, the record zeroed first), else 1.
    int GetReleaseDate(KSystem::KDateTime &date) const;
    // The n-th comma-separated integer of "rewind-point", or -1.
    int32_t GetRewindPoint(int n) const;
    // "end-loop-point", else the second integer of "rewind-point", else -1.
    int32_t GetEndLoopPoint() const;
    // 0 when "hot-spot" holds x "," y (radix prefixes and signs as the
    // string parser reads them); 1 otherwise, with both 0 when the tag is
    // absent or empty and x kept when only x is there.
    int GetHotSpot(int32_t &x, int32_t &y) const;
    // The real number in "resolution" times 100, truncated, or -1.
    int32_t GetResolution() const;

private:
    std::vector<std::unique_ptr<Tag>> m_tags;
};

} // namespace Qorda
