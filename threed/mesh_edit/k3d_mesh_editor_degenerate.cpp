// Degenerate sets of a patch (points of one patch welded together) and the
// editor's seam list (points of different patches welded together).
#include "threed/mesh_edit/k3d_mesh_editor_patch.h"

#include "base/nsl_little_endian.h"

namespace KovaraGL {

using nsl::GetU32;
using nsl::PutU32;

namespace {

// The upper bound is 64-bit so that a caller's index + count cannot wrap: with index 0xFFFFFFFF
// and count 1 it is 2^32, and the value 0xFFFFFFFF still counts as inside.
bool InRange(uint32_t value, uint32_t lo, uint64_t hi)
{
    return value >= lo && value < hi;
}

} // namespace

// --- DegenerateSetList --------------------------------------------------

int K3DMeshEditor::DegenerateSetList::AddSet(uint32_t flags, const uint32_t *pPoints, uint32_t count)
{
    // The new run starts at the old end of the member list. The same number is the length to go
    // back to if the entry cannot be added.
    const uint32_t nFirst = members.GetLength();
    if (members.AddArray(pPoints, count) < 0)
        return -1;
    const int index = entries.Add(DegenerateSet{flags, count, nFirst});
    // Without this the list would keep members that belong to no entry.
    if (index < 0)
        members.Resize(nFirst);
    return index;
}

// The set gets its number now and its points later through AddMember, which inserts at the
// position stored here.
int K3DMeshEditor::DegenerateSetList::AddEmptySet(uint32_t flags)
{
    return entries.Add(DegenerateSet{flags, 0, members.GetLength()});
}

// Appends the point to the end of the set's run. Runs lie one after another in a single array, so
// growing one means moving the start of those behind it.
void K3DMeshEditor::DegenerateSetList::AddMember(uint32_t set, uint32_t point)
{
    if (set >= entries.GetLength())
        return;
    const uint32_t nFirst = entries[set].first;
    if (members.InsertAt(nFirst + entries[set].count, point) < 0)
        return;
    ++entries[set].count;
    // The test is >= so that sets still empty at the same start move behind this one. With three
    // empty sets at 0, a member added to set 1 goes to position 0, and sets 0 and 2 then start at
    // 1.
    for (uint32_t i = 0; i < entries.GetLength(); ++i)
        if (i != set && entries[i].first >= nFirst)
            ++entries[i].first;
}

// Sets behind the removed one move down by one number. The patch's map stores set numbers, so its
// callers in Patch renumber the map themselves.
void K3DMeshEditor::DegenerateSetList::RemoveSet(uint32_t set)
{
    if (set >= entries.GetLength())
        return;
    // A copy, since RemoveAt takes the entry away while its first and count are still needed
    // below.
    const DegenerateSet removed = entries[set];
    members.RemoveBetween(removed.first, removed.count);
    entries.RemoveAt(set);
    // With the run {first 4, count 3} removed, a set starting at 9 moves to 6. One starting inside
    // the removed run, say at 5, is put at 4 instead of going below it.
    for (uint32_t i = 0; i < entries.GetLength(); ++i)
        if (entries[i].first > removed.first)
            entries[i].first =
                entries[i].first - removed.first >= removed.count ? entries[i].first - removed.count : removed.first;
}

// Follows the removal of count points from the patch: members inside the range are dropped and
// those above it close the gap. Sets left without members stay as empty entries, so set numbers in
// the map remain valid; RemoveSmallDegenerateSets clears them out later.
void K3DMeshEditor::DegenerateSetList::RemoveMembersInRange(uint32_t index, uint32_t count)
{
    const uint64_t e = (uint64_t)index + count;
    KSystem::KArray<uint32_t> kept;
    // The room is reserved before any entry changes, because the loop rewrites the entries as it
    // goes and could not be undone halfway.
    if (kept.Reserve(members.GetLength()) != 0 && members.GetLength() != 0)
        return;
    const uint32_t nMembers = members.GetLength();
    for (uint32_t s = 0; s < entries.GetLength(); ++s)
    {
        DegenerateSet &entry = entries[s];
        const uint32_t nFirst = kept.GetLength();
        // The second condition cuts off a run that reaches past the member list; the sum is 64-bit
        // so that a huge first cannot wrap back into range.
        for (uint32_t i = 0; i < entry.count && (uint64_t)entry.first + i < nMembers; ++i)
        {
            uint32_t member = members[entry.first + i];
            if (InRange(member, index, e))
                continue;
            // With points 4 to 6 removed (index 4, count 3), member 9 becomes 6 and member 3
            // stays.
            if (member >= e)
                member -= count;
            kept.Add(member);
        }
        entry.first = nFirst;
        entry.count = kept.GetLength() - nFirst;
    }
    members = kept;
    if (kept.GetLength() == 0)
        members.Resize(0);
}

// The bounds are tested on the old value, so a member moves at most once. A negative delta works
// through unsigned wrap-around: 5 plus (uint32_t)-1 is 4.
void K3DMeshEditor::DegenerateSetList::ShiftMembers(uint32_t lo, uint32_t hi, int32_t delta)
{
    for (uint32_t i = 0; i < members.GetLength(); ++i)
        if (members[i] >= lo && members[i] < hi)
            members[i] += (uint32_t)delta;
}

// Exchanges the point numbers of two ranges of n points, leaving entries and member order alone.
// The ranges must not overlap, as a value in both would follow the first test. For a = 4, b = 12,
// n = 4, member 5 becomes 13 and 13 becomes 5; the difference that is negative wraps and still
// adds up correctly.
void K3DMeshEditor::DegenerateSetList::SwapMemberRanges(uint32_t a, uint32_t b, uint32_t n)
{
    for (uint32_t i = 0; i < members.GetLength(); ++i)
    {
        const uint32_t m = members[i];
        if (InRange(m, a, (uint64_t)a + n))
            members[i] = m + (b - a);
        else if (InRange(m, b, (uint64_t)b + n))
            members[i] = m + (a - b);
    }
}

// Keeps the entries and their flags, so set numbers held in the map still name the same sets.
// RebuildDegenerateSets relies on this before it adds the members again.
void K3DMeshEditor::DegenerateSetList::EmptySets()
{
    for (uint32_t i = 0; i < entries.GetLength(); ++i)
        entries[i].count = entries[i].first = 0;
    members.Resize(0);
}

void K3DMeshEditor::DegenerateSetList::Clear()
{
    entries.RemoveAll();
    members.RemoveAll();
}

// The result points into the member array, so it must not be used after a call that changes the
// list. An unknown set leaves entry untouched; callers have to test the pointer before reading the
// count.
const uint32_t *K3DMeshEditor::DegenerateSetList::GetSet(DegenerateSet &entry, uint32_t set) const
{
    if (set >= entries.GetLength())
        return nullptr;
    entry = entries[set];
    // A run that leaves the member list (outside data) gives no members.
    if ((uint64_t)entry.first + entry.count > members.GetLength())
    {
        entry.count = 0;
        return nullptr;
    }
    return members.GetBuffer() != nullptr ? members.GetBuffer() + entry.first : nullptr;
}

// Finds the first position holding the point, then the set whose run covers that position.
const uint32_t *K3DMeshEditor::DegenerateSetList::FindSetOfMember(DegenerateSet &entry, uint32_t point) const
{
    const int nPosition = members.Find(point);
    if (nPosition < 0)
        return nullptr;
    // The start is compared before the subtraction, which would otherwise wrap. Position 5 lies in
    // the run {first 3, count 4}, as 5 - 3 = 2 is below 4.
    for (uint32_t s = 0; s < entries.GetLength(); ++s)
        if (entries[s].first <= (uint32_t)nPosition && (uint32_t)nPosition - entries[s].first < entries[s].count)
            return GetSet(entry, s);
    return nullptr;
}

// An unknown set gives 0, the same as a set without flags.
uint32_t K3DMeshEditor::DegenerateSetList::GetSetFlags(uint32_t set) const
{
    return set < entries.GetLength() ? entries[set].flags : 0;
}

bool K3DMeshEditor::DegenerateSetList::SetSetFlags(uint32_t set, uint32_t flags)
{
    if (set >= entries.GetLength())
        return false;
    entries[set].flags = flags;
    return true;
}

void K3DMeshEditor::DegenerateSetList::Assign(const DegenerateSetList &list)
{
    if (&list == this)
        return;
    entries = list.entries;
    members = list.members;
}

// Layout: set count and member count, then 12 bytes for each set (flags, count, first), then 4
// bytes for each member. Two sets with five members take 8 + 24 + 20 = 52 bytes.
void K3DMeshEditor::DegenerateSetList::Write(KSystem::KArray<uint8_t> &buffer) const
{
    const uint32_t n = entries.GetLength(), m = members.GetLength();
    const uint64_t nBytes = 8 + 12ull * n + 4ull * m;
    // The byte count is worked out in 64 bits and refused when the buffer's 32-bit length could
    // not hold it. Nothing is written then, and the caller gets no result code.
    if (nBytes > 0xFFFFFFFFu || buffer.Resize((uint32_t)nBytes) != 0)
        return;
    uint8_t *p = buffer.GetBuffer();
    PutU32(p, n);
    PutU32(p + 4, m);
    p += 8;
    for (uint32_t i = 0; i < n; ++i, p += 12)
    {
        PutU32(p, entries[i].flags);
        PutU32(p + 4, entries[i].count);
        PutU32(p + 8, entries[i].first);
    }
    for (uint32_t i = 0; i < m; ++i, p += 4)
        PutU32(p, members[i]);
}

// Reads the layout of Write. Counts, runs and allocations are checked before the list changes, so
// those failures keep the old contents; bytes beyond the expected size are accepted.
bool K3DMeshEditor::DegenerateSetList::Read(const uint8_t *pBytes, uint32_t nBytes)
{
    if (pBytes == nullptr || nBytes < 8)
        return false;
    const uint32_t n = GetU32(pBytes), m = GetU32(pBytes + 4);
    // In 64 bits: 8 + 12n + 4m wraps in 32 for counts near 2^30.
    if (8 + 12ull * n + 4ull * m > nBytes)
        return false;
    const uint8_t *pEntries = pBytes + 8;
    // Count and first of each entry are added in 64 bits, so a run must end within the m members
    // even when both numbers are huge.
    for (uint32_t i = 0; i < n; ++i)
        if ((uint64_t)GetU32(pEntries + 12 * i + 8) + GetU32(pEntries + 12 * i + 4) > m)
            return false;
    KSystem::KArray<DegenerateSet> newEntries;
    KSystem::KArray<uint32_t> newMembers;
    if ((n != 0 && newEntries.Resize(n) != 0) || (m != 0 && newMembers.Resize(m) != 0))
        return false;
    for (uint32_t i = 0; i < n; ++i)
        newEntries[i] =
            DegenerateSet{GetU32(pEntries + 12 * i), GetU32(pEntries + 12 * i + 4), GetU32(pEntries + 12 * i + 8)};
    const uint8_t *pMembers = pEntries + 12ull * n;
    for (uint32_t i = 0; i < m; ++i)
        newMembers[i] = GetU32(pMembers + 4 * i);
    entries = newEntries;
    members = newMembers;
    // The lengths are compared after the assignments. A copy that came out short is dropped as a
    // whole, since its entries could name members that are not there.
    if (entries.GetLength() != n || members.GetLength() != m)
    {
        Clear();
        return false;
    }
    return true;
}

// --- Degenerate operations of a patch -------------------------------------

const uint32_t *K3DMeshEditor::Patch::GetDegenerateSet(DegenerateSet &entry, uint32_t point) const
{
    // The map holds the set number plus one, with 0 for a point in no set. Hence the v - 1
    // wherever a map value is used to index the set list.
    const uint32_t v = GetDegenerateValue(point);
    if (v == 0)
    {
        entry.count = entry.first = 0;
        return nullptr;
    }
    return v <= m_degenerateSets.GetSetCount() ? m_degenerateSets.GetSet(entry, v - 1) : nullptr;
}

// Appends to out without clearing it. The asked point is among the results if its set lists it;
// false means nothing was added.
bool K3DMeshEditor::Patch::CollectDegeneratedPoints(KSystem::KArray<PatchPoint> &out, uint32_t point)
{
    DegenerateSet entry;
    const uint32_t *pMembers = GetDegenerateSet(entry, point);
    if (pMembers == nullptr || entry.count == 0)
        return false;
    for (uint32_t i = 0; i < entry.count; ++i)
        out.Add(PatchPoint{this, pMembers[i]});
    return true;
}

// Dissolves the whole set of the point, not just its own membership: the other members lose their
// map values too.
void K3DMeshEditor::Patch::ReleaseDegeneratedPoint(uint32_t point)
{
    const uint32_t v = GetDegenerateValue(point);
    if (v == 0)
        return;
    const uint32_t nMap = m_degenerateMap.GetLength();
    if (v > m_degenerateSets.GetSetCount())
    {
        // A number naming no set (outside data): the point simply has none.
        m_degenerateMap[point] = 0;
        return;
    }
    DegenerateSet entry;
    const uint32_t *pMembers = m_degenerateSets.GetSet(entry, v - 1);
    for (uint32_t i = 0; pMembers != nullptr && i < entry.count; ++i)
        if (pMembers[i] < nMap)
            m_degenerateMap[pMembers[i]] = 0;
    // The point itself, also when its set did not list it.
    m_degenerateMap[point] = 0;
    // Comes after the loop above, as pMembers points into the list that this call shortens.
    m_degenerateSets.RemoveSet(v - 1);
    // Follows the renumbering in the set list. After the set with value 2 is gone, value 3 becomes
    // 2 and value 1 stays.
    for (uint32_t i = 0; i < nMap; ++i)
        if (m_degenerateMap[i] > v)
            --m_degenerateMap[i];
    MarkGeometry();
}

// Old sets of the given points are dissolved whole, so former partners missing from pPoints end up
// in no set. Since that shortens the member list, pPoints must not point into it; JoinBetween and
// JoinEnds pass copies for this reason.
void K3DMeshEditor::Patch::MakeDegenerateSet(uint32_t flags, const uint32_t *pPoints, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
        ReleaseDegeneratedPoint(pPoints[i]);
    // If the set cannot be added, the points remain released from their old sets.
    if (m_degenerateSets.AddSet(flags, pPoints, count) < 0)
        return;
    // Read after the releases, which may have lowered the number of sets. The new set is the last
    // one, so its map value equals the count.
    const uint32_t v = m_degenerateSets.GetSetCount();
    for (uint32_t i = 0; i < count; ++i)
        SetDegenerateValue(pPoints[i], v);
    MarkGeometry();
}

// pColumnLines holds count pairs, 2 * count numbers in all, column before line.
void K3DMeshEditor::Patch::MakeDegenerateSetAt(uint32_t flags, const uint32_t *pColumnLines, uint32_t count)
{
    KSystem::KArray<uint32_t> points;
    if (count != 0 && points.Resize(count) != 0)
        return;
    for (uint32_t i = 0; i < count; ++i)
        points[i] = PointIndex(pColumnLines[2 * i], pColumnLines[2 * i + 1]);
    MakeDegenerateSet(flags, points.GetBuffer(), count);
}

bool K3DMeshEditor::Patch::SetDegenerateFlags(uint32_t point, uint32_t flags)
{
    const uint32_t v = GetDegenerateValue(point);
    if (v == 0 || !m_degenerateSets.SetSetFlags(v - 1, flags))
        return false;
    MarkGeometry();
    return true;
}

// True when the two columns share a set on each line; which set may differ from line to line.
// Value 0 has to fail explicitly, because two points without a set would otherwise compare as
// equal. A patch with no lines gives true.
bool K3DMeshEditor::Patch::AreColumnsWelded(uint32_t a, uint32_t b) const
{
    for (uint32_t l = 0; l < m_nLines; ++l)
    {
        const uint32_t va = GetDegenerateValue(PointIndex(a, l));
        if (va == 0 || va != GetDegenerateValue(PointIndex(b, l)))
            return false;
    }
    return true;
}

bool K3DMeshEditor::Patch::AreLinesWelded(uint32_t a, uint32_t b) const
{
    for (uint32_t c = 0; c < m_nColumns; ++c)
    {
        const uint32_t va = GetDegenerateValue(PointIndex(c, a));
        if (va == 0 || va != GetDegenerateValue(PointIndex(c, b)))
            return false;
    }
    return true;
}

// Moves the members of a set to their average position. The sum is finished before the first point
// is moved, so the result does not depend on member order: x values 0, 3 and 6 all become 3.
void K3DMeshEditor::Patch::WeldDegeneratedPoints()
{
    const uint32_t nPoints = GetPointCount();
    for (uint32_t s = 0; s < m_degenerateSets.GetSetCount(); ++s)
    {
        DegenerateSet entry;
        const uint32_t *pMembers = m_degenerateSets.GetSet(entry, s);
        if (pMembers == nullptr || entry.count == 0)
            continue;
        K3DFloatVector sum;
        for (uint32_t i = 0; i < entry.count; ++i)
            sum += GetPosition(pMembers[i]);
        sum *= 1.0f / (float)entry.count;
        for (uint32_t i = 0; i < entry.count; ++i)
            if (pMembers[i] < nPoints)
                SetPosition(pMembers[i], sum);
    }
}

// Removes sets with fewer than two members, since a weld needs at least two points. The line and
// column removals run it after taking their points out.
void K3DMeshEditor::Patch::RemoveSmallDegenerateSets()
{
    const uint32_t nMap = m_degenerateMap.GetLength();
    // The loop has no step of its own, because after a removal the next set has moved into place
    // s. With counts 3, 1, 2 the second set goes, map value 3 becomes 2, and s = 1 is looked at
    // again.
    for (uint32_t s = 0; s < m_degenerateSets.GetSetCount();)
    {
        if (m_degenerateSets.entries[s].count >= 2)
        {
            ++s;
            continue;
        }
        for (uint32_t i = 0; i < nMap; ++i)
        {
            if (m_degenerateMap[i] == s + 1)
                m_degenerateMap[i] = 0;
            else if (m_degenerateMap[i] > s + 1)
                --m_degenerateMap[i];
        }
        m_degenerateSets.RemoveSet(s);
    }
}

// The map keeps its length, one value for each point it covered, and is only zeroed.
void K3DMeshEditor::Patch::ClearDegenerateSets()
{
    m_degenerateSets.Clear();
    for (uint32_t i = 0; i < m_degenerateMap.GetLength(); ++i)
        m_degenerateMap[i] = 0;
}

// Checks from the sets to the map: each listed member must carry its set's number plus one. A
// point listed in two sets therefore fails, as the map holds one value for it.
bool K3DMeshEditor::Patch::ValidateDegenerateSets() const
{
    for (uint32_t s = 0; s < m_degenerateSets.GetSetCount(); ++s)
    {
        const DegenerateSet &entry = m_degenerateSets.entries[s];
        if ((uint64_t)entry.first + entry.count > m_degenerateSets.GetMemberCount())
            return false;
        for (uint32_t i = 0; i < entry.count; ++i)
        {
            const uint32_t member = m_degenerateSets.members[entry.first + i];
            if (member >= m_degenerateMap.GetLength() || m_degenerateMap[member] != s + 1)
                return false;
        }
    }
    return true;
}

// Takes the map as the truth and builds the member lists from it, in ascending point order. The
// map {0, 2, 1, 2} gives set 1 the points 1 and 3, and set 0 the point 2. A value that names no
// set is passed over by AddMember.
void K3DMeshEditor::Patch::RebuildDegenerateSets()
{
    m_degenerateSets.EmptySets();
    for (uint32_t i = 0; i < m_degenerateMap.GetLength(); ++i)
        if (m_degenerateMap[i] != 0)
            m_degenerateSets.AddMember(m_degenerateMap[i] - 1, i);
}

// --- Seams ----------------------------------------------------------------

int K3DMeshEditor::Seam::FindPoint(const PatchPoint &point) const
{
    for (uint32_t i = 0; i < points.GetLength(); ++i)
    {
        const PatchPoint &entry = points[i];
        // An entry naming no patch, or a point past its patch (outside
        // data), matches nothing.
        if (entry.patch != point.patch || entry.patch == nullptr || entry.index >= entry.patch->GetPointCount())
            continue;
        if (entry.index == point.index)
            return (int)i;
        // An entry also stands for the points welded to it within its patch. The index returned
        // may thus belong to an entry with a different point number.
        DegenerateSet set;
        const uint32_t *pMembers = entry.patch->GetDegenerateSet(set, entry.index);
        for (uint32_t k = 0; pMembers != nullptr && k < set.count; ++k)
            if (pMembers[k] == point.index)
                return (int)i;
    }
    return -1;
}

// Goes by FindPoint, so the entry removed may be a point welded to the given one.
bool K3DMeshEditor::Seam::RemovePoint(const PatchPoint &point)
{
    const int index = FindPoint(point);
    if (index < 0)
        return false;
    points.RemoveAt((uint32_t)index);
    return true;
}

// Keeps the seam in step with points removed from a patch. Entries of other patches pass through
// unchanged, and the seam may end up empty.
void K3DMeshEditor::Seam::RemovePatchRange(const Patch *pPatch, uint32_t index, uint32_t count)
{
    const uint64_t e = (uint64_t)index + count;
    uint32_t nKept = 0;
    for (uint32_t i = 0; i < points.GetLength(); ++i)
    {
        PatchPoint entry = points[i];
        if (entry.patch == pPatch)
        {
            if (InRange(entry.index, index, e))
                continue;
            if (entry.index >= e)
                entry.index -= count;
        }
        // Compacts in place: nKept is never ahead of i, so no unread entry is overwritten.
        points[nKept++] = entry;
    }
    points.Resize(nKept);
}

void K3DMeshEditor::Seam::ShiftPatchPoints(const Patch *pPatch, uint32_t lo, uint32_t hi, int32_t delta)
{
    for (uint32_t i = 0; i < points.GetLength(); ++i)
        if (points[i].patch == pPatch && points[i].index >= lo && points[i].index < hi)
            points[i].index += (uint32_t)delta;
}

void K3DMeshEditor::Seam::SwapPatchRanges(const Patch *pPatch, uint32_t a, uint32_t b, uint32_t n)
{
    for (uint32_t i = 0; i < points.GetLength(); ++i)
    {
        if (points[i].patch != pPatch)
            continue;
        const uint32_t m = points[i].index;
        if (InRange(m, a, (uint64_t)a + n))
            points[i].index = m + (b - a);
        else if (InRange(m, b, (uint64_t)b + n))
            points[i].index = m + (a - b);
    }
}

// Indices stay as they are, so pNew must number its points like pOld. With pNew null the entries
// remain but FindPoint no longer matches them.
void K3DMeshEditor::Seam::ReplacePatch(const Patch *pOld, Patch *pNew)
{
    for (uint32_t i = 0; i < points.GetLength(); ++i)
        if (points[i].patch == pOld)
            points[i].patch = pNew;
}

void K3DMeshEditor::Seam::Reset()
{
    points.RemoveAll();
    flags = 0;
}

int K3DMeshEditor::SeamList::FindSeam(const PatchPoint &point) const
{
    for (uint32_t i = 0; i < m_nLength; ++i)
        if (m_pBuffer[i] != nullptr && m_pBuffer[i]->FindPoint(point) >= 0)
            return (int)i;
    return -1;
}

int K3DMeshEditor::SeamList::AddSeam(uint32_t flags, const PatchPoint *pPoints, uint32_t count)
{
    Seam *pSeam = new Seam;
    if (pSeam == nullptr)
        return -1;
    pSeam->flags = flags;
    for (uint32_t i = 0; i < count; ++i)
    {
        // A point belongs to one seam at a time, so it leaves its old one first. The new seam is
        // not in the list yet and cannot be found by this call.
        RemoveSeamPoint(pPoints[i]);
        pSeam->points.Add(pPoints[i]);
    }
    // Seam numbers may have moved in the loop above, so the index is taken from here. Until Add
    // succeeds, the seam is still this method's to delete.
    const int index = Add(pSeam);
    if (index < 0)
        delete pSeam;
    return index;
}

// Returns the number the seam had. If its last point went, the seam is removed, and that number
// then belongs to whichever seam followed.
int K3DMeshEditor::SeamList::RemoveSeamPoint(const PatchPoint &point)
{
    const int index = FindSeam(point);
    if (index < 0)
        return -1;
    Seam *pSeam = m_pBuffer[index];
    pSeam->RemovePoint(point);
    if (pSeam->points.GetLength() == 0)
        RemoveAt((uint32_t)index, 1);
    return index;
}

// Seams emptied here keep their place, unlike in RemoveSeamPoint, so seam numbers do not change.
void K3DMeshEditor::SeamList::RemovePatchPoints(const Patch *pPatch, uint32_t index, uint32_t count)
{
    for (uint32_t i = 0; i < m_nLength; ++i)
        if (m_pBuffer[i] != nullptr)
            m_pBuffer[i]->RemovePatchRange(pPatch, index, count);
}

void K3DMeshEditor::SeamList::ShiftPatchPoints(const Patch *pPatch, uint32_t lo, uint32_t hi, int32_t delta)
{
    for (uint32_t i = 0; i < m_nLength; ++i)
        if (m_pBuffer[i] != nullptr)
            m_pBuffer[i]->ShiftPatchPoints(pPatch, lo, hi, delta);
}

void K3DMeshEditor::SeamList::SwapPatchPointRanges(const Patch *pPatch, uint32_t a, uint32_t b, uint32_t n)
{
    for (uint32_t i = 0; i < m_nLength; ++i)
        if (m_pBuffer[i] != nullptr)
            m_pBuffer[i]->SwapPatchRanges(pPatch, a, b, n);
}

void K3DMeshEditor::SeamList::ReplacePatch(const Patch *pOld, Patch *pNew)
{
    for (uint32_t i = 0; i < m_nLength; ++i)
        if (m_pBuffer[i] != nullptr)
            m_pBuffer[i]->ReplacePatch(pOld, pNew);
}

int K3DMeshEditor::SeamList::Assign(const SeamList &list)
{
    return CopyFrom(list);
}

// Layout: seam count and point count, 12 bytes for each seam (flags, count, first point), then 8
// bytes for each point (patch index, point index). An empty slot is written as a seam without
// points, which keeps the numbering of the others.
void K3DMeshEditor::SeamList::WriteSeams(KSystem::KArray<uint8_t> &buffer, const K3DMeshEditor &editor) const
{
    uint64_t nPoints = 0;
    for (uint32_t i = 0; i < m_nLength; ++i)
        nPoints += m_pBuffer[i] != nullptr ? m_pBuffer[i]->points.GetLength() : 0;
    const uint64_t nBytes = 8 + 12ull * m_nLength + 8 * nPoints;
    if (nBytes > 0xFFFFFFFFu || buffer.Resize((uint32_t)nBytes) != 0)
        return;
    uint8_t *p = buffer.GetBuffer();
    PutU32(p, m_nLength);
    PutU32(p + 4, (uint32_t)nPoints);
    // Two pointers advance side by side, one through the seam entries and one through the points.
    // With 2 seams the points start at offset 8 + 24 = 32.
    uint8_t *pEntry = p + 8;
    uint8_t *pPoint = pEntry + 12 * m_nLength;
    uint32_t nFirst = 0;
    for (uint32_t i = 0; i < m_nLength; ++i, pEntry += 12)
    {
        const Seam *pSeam = m_pBuffer[i];
        const uint32_t nCount = pSeam != nullptr ? pSeam->points.GetLength() : 0;
        PutU32(pEntry, pSeam != nullptr ? pSeam->flags : 0);
        PutU32(pEntry + 4, nCount);
        PutU32(pEntry + 8, nFirst);
        for (uint32_t j = 0; j < nCount; ++j, pPoint += 8)
        {
            PutU32(pPoint, (uint32_t)editor.GetPatchIndex(pSeam->points[j].patch));
            PutU32(pPoint + 4, pSeam->points[j].index);
        }
        nFirst += nCount;
    }
}

// Patches are stored by index, so the editor must already hold them in the order used by
// WriteSeams.
bool K3DMeshEditor::SeamList::ReadSeams(const uint8_t *pBytes, uint32_t nBytes, const K3DMeshEditor &editor)
{
    if (pBytes == nullptr || nBytes < 8)
        return false;
    const uint32_t s = GetU32(pBytes), t = GetU32(pBytes + 4);
    if (8 + 12ull * s + 8ull * t > nBytes)
        return false;
    const uint8_t *pEntries = pBytes + 8;
    const uint8_t *pPoints = pEntries + 12ull * s;
    // Every seam's points within the point area, before anything changes.
    for (uint32_t k = 0; k < s; ++k)
        if ((uint64_t)GetU32(pEntries + 12 * k + 8) + GetU32(pEntries + 12 * k + 4) > t)
            return false;
    // Built apart from the current list, which changes only at the final Assign; a failure before
    // that leaves it as it was.
    SeamList seams;
    if (seams.Reserve(s) != 0)
        return false;
    for (uint32_t k = 0; k < s; ++k)
    {
        const uint8_t *pEntry = pEntries + 12 * k;
        Seam *pSeam = new Seam;
        if (pSeam == nullptr)
            return false;
        pSeam->flags = GetU32(pEntry);
        const uint32_t nCount = GetU32(pEntry + 4), nFirst = GetU32(pEntry + 8);
        if (nCount != 0 && pSeam->points.Resize(nCount) != 0)
        {
            delete pSeam;
            return false;
        }
        for (uint32_t j = 0; j < nCount; ++j)
        {
            // nFirst + nCount was checked against t above, so this stays inside the point area.
            const uint8_t *pPoint = pPoints + 8ull * (nFirst + j);
            pSeam->points[j] = PatchPoint{editor.GetPatchAt(GetU32(pPoint)), GetU32(pPoint + 4)};
        }
        seams.Add(pSeam);
    }
    return Assign(seams) == 0;
}

} // namespace KovaraGL
