// The previous generation's polygon-model files (legacy_model_file):
// ReadModelFile over a written model with textures of three depths, five
// surfaces and every primitive kind, the container, name lists, images,
// attributes and primitive records mutated.  Every input reads or returns
// a message text, and whatever was read refers only inside the model: each
// vertex, normal and mesh corner inside its table, each surface and
// texture one the model's libraries hold.
#include "fuzz_harness.h"

#include "tests/support/legacy/n3d_model_helpers.h"

namespace {

using LegacyModel::Bytes;

// The range is half open: with four entries, pTable + 3 passes and pTable + 4 does not. A null
// pointer, a missing table or a count of zero is refused.
bool Inside(const K3DFloatVector4 *p, const K3DFloatVector4 *pTable, uint32_t nCount)
{
    return p != nullptr && pTable != nullptr && p >= pTable && p < pTable + nCount;
}

// No image counts as known, since a sprite or surface may go without a texture. Otherwise the
// library is searched by the image's address; the name it gives back is dropped and only the
// result word, 0 for found, matters.
bool TextureKnown(const N3DPolygonModel &model, const NGL_IMAGE_INFO *pImage)
{
    NWideString name;
    return pImage == nullptr || model.m_libTexture.GetTextureName(pImage, name) == 0;
}

// Every reference of every primitive inside its table or library.
bool ReferencesInside(const N3DPolygonModel &model)
{
    const uint32_t nv = model.m_nVertexCount, nn = model.m_nNormalCount;
    const K3DFloatVector4 *pv = model.m_pVertexes, *pn = model.m_pNormals;
    for (uint32_t i = 0; i < model.GetPrimitiveCount(); ++i) {
        N3D_PRIMITIVE_POLYGON *p = model.GetPrimitive(i);
        NWideString name;
        // The surface is checked first, for every kind of primitive. It too must be known by
        // address to the library.
        if (p == nullptr || model.m_libSurface.GetSurfaceName(p->surface, name) != 0)
            return false;
        const bool normals = (p->type & N3D_PRIMITIVE_HAS_NORMALS) != 0;
        // Types up to 7 hold p->count entries of their own. The normal pointer is looked at only
        // when the type's normals flag is set; without it the pointer carries no promise.
        if (p->type <= 7) {
            for (uint32_t k = 0; k < p->count; ++k)
                if (!Inside(p->Entries()[k].vertex, pv, nv) || (normals && !Inside(p->Entries()[k].normal, pn, nn)))
                    return false;
        } else if ((p->type & N3D_PRIMITIVE_MESH_BIT) != 0) {
            const auto *m = reinterpret_cast<const N3D_PRIMITIVE_MESH_POLY *>(p);
            const uint8_t *bytes = reinterpret_cast<const uint8_t *>(p);
            const uint32_t size = N3DPolygonModel::PrimitiveSize(p);
            // The face block starts after 24 fixed bytes and 8 more for each vertex: a mesh of 4
            // vertices has it at 24 + 32 = 56.
            const uint32_t faceOffset = 24 + 8 * p->count;
            // A mesh gives only the base of a consecutive run, so the base must lie inside the
            // table and base + count may reach its end but not pass it. The last test keeps the
            // two words read next, block length and face count, inside the primitive.
            if (!Inside(m->vertexBase, pv, nv) || m->vertexBase + p->count > pv + nv ||
                (normals && (!Inside(m->normalBase, pn, nn) || m->normalBase + p->count > pn + nn)) ||
                faceOffset + 8 > size)
                return false;
            // The block's first word is its length in bytes, counted from the block's own start
            // and not from the primitive's.
            const uint32_t end = faceOffset + N3DLoadWord(bytes, faceOffset);
            if (end > size)
                return false;
            uint32_t at = faceOffset + 8;
            for (uint32_t f = 0; f < N3DLoadWord(bytes, faceOffset + 4); ++f) {
                const uint32_t corners = N3DLoadWord(bytes, at);
                // The sum is taken in 64 bits: a corner count of 0x40000000 times 4 would wrap to
                // 0 in 32 bits and pass as an empty face.
                if (at + 4 + 4 * uint64_t(corners) > end)
                    return false;
                // Corners index the mesh's own run of vertices, not the model's table, so p->count
                // is the bound. Together with the check of the base this keeps each corner inside
                // the table.
                for (uint32_t c = 0; c < corners; ++c)
                    if (N3DLoadWord(bytes, at + 4 + 4 * c) >= p->count)
                        return false;
                // A face is its corner count and then one word per corner, so a triangle moves on
                // by 4 + 12 = 16 bytes.
                at += 4 + 4 * corners;
            }
        } else if (p->type == N3D_PRIMITIVE_AXIS_SPRITE_TYPE) {
            const auto *s = reinterpret_cast<const N3D_PRIMITIVE_AXIS_SPRITE *>(p);
            // Both axes point into the normal table, so a model without normals cannot hold a
            // valid axis sprite.
            if (!Inside(s->vertex, pv, nv) || !Inside(s->axis1, pn, nn) || !Inside(s->axis2, pn, nn))
                return false;
        } else {
            const auto *s = reinterpret_cast<const N3D_PRIMITIVE_POINT_SPRITE *>(p);
            // Whatever type is left must be a point sprite; an unknown type fails here before its
            // fields are looked at.
            if (p->type != N3D_PRIMITIVE_POINT_SPRITE_TYPE || !Inside(s->vertex, pv, nv) ||
                !Inside(s->vector, pn, nn) || !TextureKnown(model, s->texture))
                return false;
        }
    }
    for (uint32_t i = 0; i < model.m_libSurface.GetSize(); ++i) {
        const N3D_SURFACE_ATTRIBUTE *a = model.m_libSurface.GetAt(i)->GetValue();
        uint32_t words[4];
        // The call fills in the indices of the attribute words that hold textures and returns how
        // many there are. Index 3 is read at byte 12, and the word found there is taken as an
        // image address.
        const uint32_t n = N3DSelectedTextureWords(a->flags, words);
        for (uint32_t k = 0; k < n; ++k)
            if (!TextureKnown(model, reinterpret_cast<const NGL_IMAGE_INFO *>(uintptr_t(N3DLoadWord(a, 4 * words[k])))))
                return false;
    }
    return true;
}

class LegacyModelFileReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "legacy_model_file"; }
    uint32_t SeedNumber() const override { return 0x3D51; }
    // Tables may claim up to the reader's limit of 2^28 bytes, twice.
    size_t AllocationCap() const override { return (size_t(1) << 29) + (64u << 20); }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        N3DPolygonModel model;
        LegacyModel::BuildSampleModel(model);
        const Bytes bytes = LegacyModel::WriteModel(model);
        // A model that could not be written gives no seed rather than an empty one.
        if (!bytes.empty())
            seeds.push_back(Fuzz::MakeSeed("every primitive kind", bytes));
        N3DPolygonModel plain;
        LegacyModel::BuildSampleModel(plain, false);
        const Bytes untextured = LegacyModel::WriteModel(plain);
        if (!untextured.empty())
            seeds.push_back(Fuzz::MakeSeed("without textures", untextured));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        LegacyQdiFile::ReadFile file(input);
        N3DPolygonModel model;
        const NSLResult result = model.ReadModelFile(&file.file);
        // A refusal is an address of a text carried in the result word, so any nonzero value below
        // NSL_RESULT_TEXT_BASE is an error.
        check.Expect(result == 0 || uintptr_t(result) >= NSL_RESULT_TEXT_BASE, "ReadModelFile: no message text");
        // This runs after a refusal as well: a read that stops halfway must not leave primitives
        // pointing outside the tables.
        check.Expect(ReferencesInside(model), "ReadModelFile: a reference outside the model");
        if (check.Intact())
            check.Expect(result == 0, "ReadModelFile: seed refused");
    }
};

Fuzz::Registration<LegacyModelFileReader> s_legacyModelFile;

} // namespace
