// Builders of small PE images with a resource section, laid out the way
// GNU ld lays one out, for the image reader's tests and the mutation
// harness's seeds.  The section offsets of the parts are kept so that tests
// can damage exactly the part they mean.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace pe_image_builder {

inline void PutU16(std::vector<uint8_t> &bytes, size_t offset, uint32_t value)
{
    bytes[offset] = static_cast<uint8_t>(value);
    bytes[offset + 1] = static_cast<uint8_t>(value >> 8);
}

inline void PutU32(std::vector<uint8_t> &bytes, size_t offset, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

inline uint32_t GetU32(const std::vector<uint8_t> &bytes, size_t offset)
{
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value |= static_cast<uint32_t>(bytes[offset + i]) << (8 * i);
    return value;
}

// Where the built image puts things.
constexpr uint32_t kNewHeader = 0x80;
constexpr uint32_t kSectionTable = kNewHeader + 24 + 224;
constexpr uint32_t kResourceRaw = 0x400;
constexpr uint32_t kResourceVirtual = 0x3000;

// A PE image with a ".text" section and a resource section holding the
// given raw bytes (section offsets become file offsets + kResourceRaw).
inline std::vector<uint8_t> MakeImage(const std::vector<uint8_t> &section, const char *pszSectionName = ".rsrc")
{
    const uint32_t nRawSize = (static_cast<uint32_t>(section.size()) + 0x1FF) & ~0x1FFu;
    std::vector<uint8_t> image(kResourceRaw + nRawSize, 0);
    image[0] = 'M';
    image[1] = 'Z';
    PutU32(image, 60, kNewHeader);
    std::memcpy(&image[kNewHeader], "PE\0\0", 4);
    PutU16(image, kNewHeader + 4, 0x14C);  // Machine: i386
    PutU16(image, kNewHeader + 6, 2);      // NumberOfSections
    PutU16(image, kNewHeader + 20, 224);   // SizeOfOptionalHeader
    PutU16(image, kNewHeader + 22, 0x102); // Characteristics
    const uint32_t opt = kNewHeader + 24;
    PutU16(image, opt, 0x10B);             // Magic
    PutU32(image, opt + 32, 0x1000);       // SectionAlignment
    PutU32(image, opt + 36, 0x200);        // FileAlignment
    PutU32(image, opt + 56, kResourceVirtual + ((nRawSize + 0xFFF) & ~0xFFFu)); // SizeOfImage
    PutU32(image, opt + 60, 0x400);        // SizeOfHeaders
    PutU32(image, opt + 92, 16);           // NumberOfRvaAndSizes

    std::memcpy(&image[kSectionTable], ".text", 5);
    PutU32(image, kSectionTable + 8, 0x200);
    PutU32(image, kSectionTable + 12, 0x1000);
    PutU32(image, kSectionTable + 16, 0x200);
    PutU32(image, kSectionTable + 20, 0x200);
    const uint32_t rsrc = kSectionTable + 40;
    std::memcpy(&image[rsrc], pszSectionName, std::strlen(pszSectionName));
    PutU32(image, rsrc + 8, static_cast<uint32_t>(section.size()));
    PutU32(image, rsrc + 12, kResourceVirtual);
    PutU32(image, rsrc + 16, nRawSize);
    PutU32(image, rsrc + 20, kResourceRaw);
    std::memcpy(&image[kResourceRaw], section.data(), section.size());
    return image;
}

// A resource type or name: a numeric id or a UTF-16 name.
struct Key
{
    uint16_t id;
    std::u16string name;
};
inline Key N(uint16_t id) { return Key{id, u""}; }
inline Key S(const char16_t *name) { return Key{0, name}; }

struct Resource
{
    Key type;
    Key name;
    uint16_t language;
    std::vector<uint8_t> data;
};

// Lays out a resource section as GNU ld does: the directory tables in
// pre-order, the data entries, the name strings, then the data, each datum
// at a multiple of 8.  Types, names and languages keep the order in which
// they are given.  The section offsets of the parts are kept for tests that
// damage them.
struct SectionLayout
{
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> rootEntries; // per type: its entry in the root table
    std::vector<uint32_t> languageTables; // per resource: its language table
    std::vector<uint32_t> dataEntries; // per resource: its data entry
    std::vector<uint32_t> strings;     // every name string, in tree order
    uint32_t firstDatum = 0;
};

inline SectionLayout BuildSection(const std::vector<Resource> &resources)
{
    struct NameNode
    {
        Key key;
        std::vector<size_t> items;
    };
    struct TypeNode
    {
        Key key;
        std::vector<NameNode> names;
    };
    auto same = [](const Key &a, const Key &b) { return a.id == b.id && a.name == b.name; };
    std::vector<TypeNode> types;
    for (size_t i = 0; i < resources.size(); ++i) {
        const Resource &r = resources[i];
        TypeNode *type = nullptr;
        for (TypeNode &t : types)
            if (same(t.key, r.type))
                type = &t;
        if (type == nullptr) {
            types.push_back(TypeNode{r.type, {}});
            type = &types.back();
        }
        NameNode *name = nullptr;
        for (NameNode &n : type->names)
            if (same(n.key, r.name))
                name = &n;
        if (name == nullptr) {
            type->names.push_back(NameNode{r.name, {}});
            name = &type->names.back();
        }
        name->items.push_back(i);
    }

    SectionLayout layout;
    layout.languageTables.resize(resources.size());
    layout.dataEntries.resize(resources.size());
    // Table offsets in pre-order.
    uint32_t offset = 16 + 8 * static_cast<uint32_t>(types.size());
    std::vector<uint32_t> typeTables, nameTables;
    for (const TypeNode &t : types) {
        typeTables.push_back(offset);
        offset += 16 + 8 * static_cast<uint32_t>(t.names.size());
        for (const NameNode &n : t.names) {
            nameTables.push_back(offset);
            offset += 16 + 8 * static_cast<uint32_t>(n.items.size());
        }
    }
    const uint32_t dataEntries = offset;
    offset += 16 * static_cast<uint32_t>(resources.size());
    uint32_t strings = offset;
    for (const TypeNode &t : types) {
        offset += t.key.name.empty() ? 0 : 2 + 2 * static_cast<uint32_t>(t.key.name.size());
        for (const NameNode &n : t.names)
            offset += n.key.name.empty() ? 0 : 2 + 2 * static_cast<uint32_t>(n.key.name.size());
    }
    offset = (offset + 7) & ~7u;
    layout.firstDatum = offset;
    std::vector<uint32_t> data(resources.size());
    for (size_t i = 0; i < resources.size(); ++i) {
        data[i] = offset;
        offset = (offset + static_cast<uint32_t>(resources[i].data.size()) + 7) & ~7u;
    }
    layout.bytes.assign(offset, 0);
    std::vector<uint8_t> &b = layout.bytes;

    auto putString = [&](const Key &key) -> uint32_t {
        const uint32_t at = strings;
        PutU16(b, at, static_cast<uint32_t>(key.name.size()));
        for (size_t u = 0; u < key.name.size(); ++u)
            PutU16(b, at + 2 + 2 * u, key.name[u]);
        layout.strings.push_back(at);
        strings += 2 + 2 * static_cast<uint32_t>(key.name.size());
        return 0x80000000u | at;
    };
    auto putTable = [&](uint32_t at, const std::vector<Key> &keys) {
        uint32_t named = 0;
        for (const Key &k : keys)
            named += k.name.empty() ? 0 : 1;
        PutU16(b, at + 12, named);
        PutU16(b, at + 14, static_cast<uint32_t>(keys.size()) - named);
        for (size_t i = 0; i < keys.size(); ++i)
            PutU32(b, at + 16 + 8 * i, keys[i].name.empty() ? keys[i].id : putString(keys[i]));
    };

    std::vector<Key> typeKeys;
    for (const TypeNode &t : types)
        typeKeys.push_back(t.key);
    putTable(0, typeKeys);
    size_t nameIndex = 0, entryIndex = 0;
    for (size_t t = 0; t < types.size(); ++t) {
        layout.rootEntries.push_back(16 + 8 * static_cast<uint32_t>(t));
        PutU32(b, 16 + 8 * t + 4, 0x80000000u | typeTables[t]);
        std::vector<Key> nameKeys;
        for (const NameNode &n : types[t].names)
            nameKeys.push_back(n.key);
        putTable(typeTables[t], nameKeys);
        for (size_t n = 0; n < types[t].names.size(); ++n, ++nameIndex) {
            const uint32_t nameTable = nameTables[nameIndex];
            PutU32(b, typeTables[t] + 16 + 8 * n + 4, 0x80000000u | nameTable);
            const std::vector<size_t> &items = types[t].names[n].items;
            PutU16(b, nameTable + 14, static_cast<uint32_t>(items.size()));
            for (size_t l = 0; l < items.size(); ++l, ++entryIndex) {
                const Resource &r = resources[items[l]];
                const uint32_t entry = dataEntries + 16 * static_cast<uint32_t>(entryIndex);
                PutU32(b, nameTable + 16 + 8 * l, r.language);
                PutU32(b, nameTable + 16 + 8 * l + 4, entry);
                PutU32(b, entry, kResourceVirtual + data[items[l]]);
                PutU32(b, entry + 4, static_cast<uint32_t>(r.data.size()));
                if (!r.data.empty())
                    std::memcpy(&b[data[items[l]]], r.data.data(), r.data.size());
                layout.languageTables[items[l]] = nameTable;
                layout.dataEntries[items[l]] = entry;
            }
        }
    }
    return layout;
}

} // namespace pe_image_builder
