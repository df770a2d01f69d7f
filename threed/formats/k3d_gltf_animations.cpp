// K3DModelGLTFImporter: every animation played through at the importer's
// frame rate into a pose of the model: per animated bone one matrix a
// frame, per animated mesh one row of morph weights a frame.
#include "common/kovara/ksys_status.h"
#include "threed/anim/k3d_model_bone_space.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/anim/k3d_model_pose.h"
#include "threed/anim/k3d_model_pose_library.h"
#include "threed/anim/k3d_pose_records.h"
#include "threed/formats/k3d_gltf_internal.h"
#include "threed/formats/k3d_model_gltf_importer.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <vector>

namespace KovaraGL {

namespace {

// Key times beyond an hour, or not finite, negative or decreasing, would
// make the frame loop practically endless.
constexpr double kMaxKeyTime = 3600.0;
// The most bytes the frames of one pose may take.
constexpr uint64_t kMaxPoseFrameBytes = 256ull << 20;
// The most frame times taken ahead for the records of an animation.
constexpr uint64_t kMaxFrameTimes = 1ull << 16;

bool KeyTimesUsable(const KSystem::KArray<double> &times)
{
    for (uint32_t k = 0; k < times.GetLength(); ++k)
    {
        const double t = times[k];
        if (!std::isfinite(t) || t < 0 || t > kMaxKeyTime || (k != 0 && t < times[k - 1]))
            return false;
    }
    return true;
}

K3DMatrix RotationOf(const K3DQuaternion &q, const K3DVector &s)
{
    const double w = q.w, x = q.x, y = q.y, z = q.z;
    return K3DMatrix((w * w + x * x - y * y - z * z) * s.x, 2 * (x * y - w * z) * s.y, 2 * (x * z + w * y) * s.z,
                     2 * (x * y + w * z) * s.x, (w * w - x * x + y * y - z * z) * s.y, 2 * (y * z - w * x) * s.z,
                     2 * (x * z - w * y) * s.x, 2 * (y * z + w * x) * s.y, (w * w - x * x - y * y + z * z) * s.z);
}

bool IsIdentity(const K3DMatrix &m)
{
    const double e[9] = {m.m00 - 1, m.m01, m.m02, m.m10, m.m11 - 1, m.m12, m.m20, m.m21, m.m22 - 1};
    for (double v : e)
        if (!(std::fabs(v) <= 1e-12))
            return false;
    return true;
}

} // namespace

void K3DModelGLTFImporter::GetJointRest(JointRest &rest, const NodeRecord &record) const
{
    const K3DMatrix L = k3dGltfLinearOf(record.localMatrix);
    rest.localTranslation = k3dGltfTranslationOf(record.localMatrix);
    rest.localInverse.InverseOf(L);
    rest.axisInverse.InverseOf(m_axis);
    // Imported bones carry no rest rotation: a frame of a node under a
    // rotated or scaled ancestor is put into the ancestors' rest frame.
    rest.parent = k3dGltfLinearOf(record.globalMatrix) * rest.localInverse;
    rest.bParentIdentity = IsIdentity(rest.parent);
    if (!rest.bParentIdentity)
        rest.parentInverse.InverseOf(rest.parent);
}

namespace {

// The joint matrix of one frame for a record with its rest parts, and a
// channel's sample at a time, which the frame loop below takes in line
// (templates, as the record and rest types are the importer's own).
template <class Record, class Rest>
inline void JointMatrixOf(K4DFloatMatrix &out, const Record &record, const Rest &rest, const K3DMatrix &axis)
{
    const K3DMatrix M = RotationOf(record.rotation, record.scale);
    const K3DMatrix X = M * rest.localInverse;
    K3DVector d = record.translation;
    d -= rest.localTranslation;
    K3DMatrix Y;
    if (rest.bParentIdentity)
        Y = axis * X * rest.axisInverse;
    else
    {
        Y = axis * (rest.parent * X * rest.parentInverse) * rest.axisInverse;
        rest.parent.TransformVector(d);
    }
    axis.TransformVector(d);
    // Element by element: a table of the rows would be written in pieces
    // and read whole, which the processor cannot forward.
    out.m[0][0] = static_cast<float>(Y.m00);
    out.m[0][1] = static_cast<float>(Y.m01);
    out.m[0][2] = static_cast<float>(Y.m02);
    out.m[0][3] = static_cast<float>(d.x);
    out.m[1][0] = static_cast<float>(Y.m10);
    out.m[1][1] = static_cast<float>(Y.m11);
    out.m[1][2] = static_cast<float>(Y.m12);
    out.m[1][3] = static_cast<float>(d.y);
    out.m[2][0] = static_cast<float>(Y.m20);
    out.m[2][1] = static_cast<float>(Y.m21);
    out.m[2][2] = static_cast<float>(Y.m22);
    out.m[2][3] = static_cast<float>(d.z);
    out.m[3][0] = out.m[3][1] = out.m[3][2] = 0;
    out.m[3][3] = 1;
}

template <class Channel> inline void SampleChannelAt(Channel &channel, double t)
{
    const uint32_t c = static_cast<uint32_t>(channel.components);
    const uint32_t nKeys = channel.times.GetLength();
    if (c == 0 || nKeys == 0 || channel.node == nullptr)
        return;
    const bool bSpline = channel.interpolation == 2 || channel.interpolation == 3;
    // The first key k with times[k] <= t <= times[k + 1]: for
    // non-decreasing times, the key before the first later key not below
    // t.
    uint32_t k = nKeys - 1;
    double f = 0;
    if (!bSpline && nKeys >= 2)
    {
        const double *pTimes = channel.times.GetBuffer();
        // The first key from 1 on whose time is not below t: the
        // remembered one when the key before it is below t, else the
        // search over all keys.
        uint32_t next = channel.nextKey;
        if (next >= 1 && next <= nKeys && (next == 1 || pTimes[next - 1] < t))
        {
            while (next < nKeys && pTimes[next] < t)
                ++next;
        }
        else
            next = static_cast<uint32_t>(std::lower_bound(pTimes + 1, pTimes + nKeys, t) - pTimes);
        channel.nextKey = next;
        const double *pNext = pTimes + next;
        if (pNext != pTimes + nKeys && pTimes[pNext - pTimes - 1] <= t)
        {
            k = static_cast<uint32_t>(pNext - pTimes - 1);
            const double t0 = pTimes[k], t1 = pTimes[k + 1];
            f = t1 != t0 ? (t - t0) / (t1 - t0) : 0.0;
        }
    }
    // Component j of the sample, each taken where it is used (the values
    // stay in registers rather than going through memory).
    const double *pValues = channel.values.GetBuffer();
    const bool bHold = channel.interpolation == 1 || k == nKeys - 1;
    auto component = [&](uint32_t j) -> double {
        if (bSpline)
        {
            const K3DSpline *pSpline = channel.splines.GetAt(j);
            return pSpline != nullptr ? EvaluateSpline(*pSpline, t) : 0.0;
        }
        if (bHold)
            return pValues[k * c + j];
        return (1 - f) * pValues[k * c + j] + f * pValues[(k + 1) * c + j];
    };
    auto &record = *channel.node;
    switch (channel.kind)
    {
    case 1:
    case 3: {
        const double x = component(0), y = component(1), z = component(2);
        (channel.kind == 1 ? record.translation : record.scale) = K3DVector(x, y, z);
        break;
    }
    case 2: {
        const double x = component(0), y = component(1), z = component(2), w = component(3);
        K3DQuaternion q(w, x, y, z);
        const double len = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
        if (len >= 1e-10)
            q = K3DQuaternion(q.w / len, q.x / len, q.y / len, q.z / len);
        record.rotation = q;
        break;
    }
    case 4:
        if (record.morphWeights.EnsureLength(c) != nullptr)
            for (uint32_t j = 0; j < c; ++j)
                record.morphWeights[j] = static_cast<float>(component(j));
        break;
    default:
        break;
    }
}

// The frames of one record (see ImportAnimation): its channels sampled in
// order at each frame's time, then its joints' matrices and its morph
// rows appended.  Everything it calls is taken in line.
template <class Frames, class Rest>
__attribute__((flatten)) void
PlayRecordFrames(Frames &frames, uint64_t F, double frameRate, const double *pFrameTimes,
                 const std::vector<Rest> &rests, const std::vector<KSystem::KArray<K4DFloatMatrix> *> &tracks,
                 const std::vector<K3DPoseMorph *> &morphs, const K3DMatrix &axis, std::vector<float> &row)
{
    for (uint64_t f = 0; f < F; ++f)
    {
        const double t = pFrameTimes != nullptr ? pFrameTimes[f] : static_cast<double>(f) / frameRate;
        for (auto *pChannel : frames.channels)
            if (pChannel->start <= t && t <= pChannel->end)
                SampleChannelAt(*pChannel, t);
        for (uint32_t j : frames.joints)
        {
            K4DFloatMatrix matrix;
            JointMatrixOf(matrix, *frames.pRecord, rests[j], axis);
            tracks[j]->Add(matrix);
        }
        for (uint32_t e : frames.morphs)
        {
            auto *pRecord = frames.pRecord;
            K3DPoseMorph &morph = *morphs[e];
            const uint32_t n = morph.m_targets.GetLength();
            if (n == 0)
                continue;
            if (pRecord->morphWeights.EnsureLength(n - 1) == nullptr && n > 1)
                continue;
            row.assign(n, 0.0f);
            float s = 0;
            for (uint32_t w = 0; w + 1 < n; ++w)
            {
                row[w + 1] = pRecord->morphWeights[w];
                s += pRecord->morphWeights[w];
            }
            row[0] = 1.0f - s;
            morph.m_weights.AddArray(row.data(), n);
        }
    }
}

} // namespace

int K3DModelGLTFImporter::ImportAnimation(int32_t i)
{
    const tinygltf::Model &doc = *m_document;
    if (!k3dGltfIndexIn(i, doc.animations.size()))
        return KSystem::statusFailed;
    const tinygltf::Animation &animation = doc.animations[static_cast<size_t>(i)];
    const KSystem::KString name = k3dGltfName(animation.name);
    AnimationEntry *pEntry = new AnimationEntry;
    if (pEntry == nullptr || m_animations.Add(pEntry) < 0)
    {
        delete pEntry;
        return KSystem::statusFailed;
    }
    pEntry->name = name;
    int nResult = 0;
    double maxTime = 0;
    for (const tinygltf::AnimationChannel &source : animation.channels)
    {
        if (!k3dGltfIndexIn(source.sampler, animation.samplers.size()))
        {
            Report(true, name, L"：サンプラー指標が不正です");
            nResult = KSystem::statusInvalidParameter;
            continue;
        }
        NodeRecord *pRecord = k3dGltfIndexIn(source.target_node, m_nodes.GetLength())
                                  ? m_nodes.GetAt(static_cast<uint32_t>(source.target_node))
                                  : nullptr;
        if (pRecord == nullptr)
        {
            Report(true, name, L"：ターゲット指標が不正です");
            nResult = KSystem::statusInvalidParameter;
            continue;
        }
        AnimationChannel *pChannel = new AnimationChannel;
        if (pChannel == nullptr || pEntry->channels.Add(pChannel) < 0)
        {
            delete pChannel;
            return KSystem::statusFailed;
        }
        AnimationChannel &channel = *pChannel;
        channel.node = pRecord;
        const std::string &path = source.target_path;
        int32_t kind = 0, components = 0;
        if (path == "translation" || path == "rotation" || path == "scale")
        {
            kind = path == "translation" ? 1 : (path == "rotation" ? 2 : 3);
            components = kind == 2 ? 4 : 3;
            if (pRecord->bone == nullptr)
            {
                Report(true, name, L"：ターゲットがボーンではありません");
                kind = 0;
            }
        }
        else if (path == "weights")
        {
            const K3DModelBuffer::MeshRecord *pMesh =
                pRecord->firstMesh >= 0 && pRecord->meshCount > 0
                    ? m_buffer->GetMeshRecordAt(static_cast<uint32_t>(pRecord->firstMesh))
                    : nullptr;
            if (pMesh == nullptr)
                Report(true, name, L"：モーフィング対象がメッシュではありません");
            else if (pMesh->m_morphTargetNames.GetLength() == 0)
                Report(true, name, L"：メッシュにモーフィング対象がありません");
            else
            {
                kind = 4;
                components = static_cast<int32_t>(pMesh->m_morphTargetNames.GetLength());
                const uint32_t nOld = pRecord->morphWeights.GetLength();
                if (nOld < static_cast<uint32_t>(components))
                    pRecord->morphWeights.Resize(static_cast<uint32_t>(components));
            }
        }
        else
        {
            KSystem::KString text(L"：未対応のターゲットパス ");
            Report(true, name, k3dGltfWide(k3dGltfJoin(text, k3dGltfWide(k3dGltfName(path)).c_str())).c_str());
        }
        if (kind == 0)
        {
            nResult = KSystem::statusInvalidParameter;
            continue;
        }
        channel.kind = kind;
        channel.components = components;
        channel.recognised = true;

        const tinygltf::AnimationSampler &sampler = animation.samplers[static_cast<size_t>(source.sampler)];
        const std::string &interpolation = sampler.interpolation;
        if (interpolation == "LINEAR" || interpolation.empty())
            channel.interpolation = 0;
        else if (interpolation == "STEP")
            channel.interpolation = 1;
        else if (interpolation == "CATMULLROMSPLINE")
            channel.interpolation = 2;
        else if (interpolation == "CUBICSPLINE")
            channel.interpolation = 3;
        else
        {
            KSystem::KString text(L"：不明な補完法です ");
            Report(false, name,
                   k3dGltfWide(k3dGltfJoin(text, k3dGltfWide(k3dGltfName(interpolation)).c_str())).c_str());
            channel.interpolation = 0;
        }

        if (!ReadReals(sampler.input, channel.times) || !KeyTimesUsable(channel.times))
        {
            Report(true, name, L"：キーフレーム時間を取得できません");
            channel.times.RemoveAll();
            nResult = KSystem::statusInvalidParameter;
            continue;
        }
        const uint32_t nKeys = channel.times.GetLength();
        if (nKeys == 0)
            continue;
        channel.start = channel.times[0];
        channel.end = channel.times[nKeys - 1];
        maxTime = std::max(maxTime, channel.end);
        if (!ReadReals(sampler.output, channel.values))
        {
            Report(true, name, L"：キーフレーム値を取得できません");
            nResult = KSystem::statusInvalidParameter;
            continue;
        }
        const uint64_t nPerKey = static_cast<uint64_t>(components) * (channel.interpolation == 3 ? 3 : 1);
        if (channel.values.GetLength() < nPerKey * nKeys)
        {
            Report(true, name, L"：キーフレーム値の数がキーフレームと一致しません");
            nResult = KSystem::statusInvalidParameter;
            continue;
        }
        if (channel.interpolation == 2 || channel.interpolation == 3)
        {
            std::vector<double> y(nKeys);
            for (int32_t c = 0; c < components; ++c)
            {
                for (uint32_t k = 0; k < nKeys; ++k)
                    y[k] = channel.interpolation == 3
                               ? channel.values[(3 * k + 1) * static_cast<uint32_t>(components) + c]
                               : channel.values[k * static_cast<uint32_t>(components) + c];
                K3DSpline *pSpline = new K3DSpline;
                if (pSpline == nullptr || channel.splines.Add(pSpline) < 0 ||
                    FitWindowedSpline(*pSpline, y.data(), channel.times.GetBuffer(), nKeys) != 0)
                {
                    if (channel.splines.Find(pSpline) < 0)
                        delete pSpline;
                    return KSystem::statusFailed;
                }
            }
        }
        channel.accepted = true;
    }

    // The pose, under a numbered name when the name is taken.
    K3DModelPoseLibrary &poses = m_buffer->GetSourceModel().GetPoseLibrary();
    KSystem::KString poseName = name;
    if (poses.GetPose(poseName.GetBuffer() != nullptr ? poseName.GetBuffer() : L"") != nullptr)
    {
        Report(false, name, L"：アニメーション名が重複しています");
        poseName = UniquePoseName(k3dGltfAnimationNames, name);
    }
    K3DModelPose *pPose = new K3DModelPose;
    if (pPose == nullptr || poses.SetPose(poseName.GetBuffer() != nullptr ? poseName.GetBuffer() : L"", pPose) < 0)
        return KSystem::statusFailed;
    pPose->m_duration = static_cast<uint32_t>(std::llround(maxTime * 1000.0));
    pPose->m_frameRate = static_cast<uint32_t>(std::llround(m_frameRate * 65536.0));

    pPose->Lock();
    for (uint32_t k = 0; k < pEntry->channels.GetLength(); ++k)
    {
        const AnimationChannel &channel = *pEntry->channels.GetAt(k);
        if (!channel.recognised)
            continue;
        NodeRecord &record = *channel.node;
        if (channel.kind == 4)
        {
            for (int32_t m = 0; m < record.meshCount; ++m)
            {
                const KSystem::KString *pMeshName = record.meshNames.GetAt(static_cast<uint32_t>(m));
                const K3DModelBuffer::MeshRecord *pMesh =
                    m_buffer->GetMeshRecordAt(static_cast<uint32_t>(record.firstMesh + m));
                if (pMeshName == nullptr || pMesh == nullptr || pPose->GetMorph(pMeshName->GetBuffer()) != nullptr)
                    continue;
                K3DPoseMorph *pMorph = new K3DPoseMorph;
                if (pMorph == nullptr)
                    continue;
                pMorph->m_targets.Add(new KSystem::KString);
                for (uint32_t t = 0; t < pMesh->m_morphTargetNames.GetLength(); ++t)
                    pMorph->m_targets.Add(new KSystem::KString(*pMesh->m_morphTargetNames.GetAt(t)));
                pPose->SetMorph(pMeshName->GetBuffer(), pMorph);
            }
        }
        else
        {
            const KSystem::KString boneName = BoneNameOf(record.bone);
            const wchar_t *pwszBone = boneName.GetBuffer() != nullptr ? boneName.GetBuffer() : L"";
            if (pPose->GetJoint(pwszBone) == nullptr)
                pPose->SetJoint(pwszBone, new K3DPoseJoint);
        }
    }

    // The records every joint and morph entry reads, fixed for the frames.
    std::vector<NodeRecord *> jointRecords(pPose->GetJointCount(), nullptr);
    std::vector<JointRest> jointRests(pPose->GetJointCount());
    for (uint32_t j = 0; j < pPose->GetJointCount(); ++j)
    {
        jointRecords[j] = RecordOfBone(m_buffer->FindBone(pPose->GetJointName(static_cast<int>(j))));
        if (jointRecords[j] != nullptr)
            GetJointRest(jointRests[j], *jointRecords[j]);
    }
    std::vector<NodeRecord *> morphRecords(pPose->GetMorphCount(), nullptr);
    uint64_t nRowBytes = 64ull * pPose->GetJointCount();
    for (uint32_t e = 0; e < pPose->GetMorphCount(); ++e)
    {
        morphRecords[e] = FindNodeOfMesh(pPose->GetMorphName(static_cast<int>(e)));
        nRowBytes += 4ull * pPose->GetMorphAt(static_cast<int>(e))->m_targets.GetLength();
    }
    const uint64_t F = static_cast<uint64_t>(std::floor(maxTime * m_frameRate));
    if (F * nRowBytes > kMaxPoseFrameBytes)
    {
        pPose->Unlock();
        Report(true, name, L"：アニメーションが長すぎます");
        return KSystem::statusInvalidParameter;
    }
    // Every track gets its F frames: room for them at once, in place of a
    // growth step every few frames.  The tracks and morph entries are
    // looked up once (each look-up takes the pose's lock), not every frame:
    // the pose stays locked and unchanged but for the frames added.
    std::vector<KSystem::KArray<K4DFloatMatrix> *> tracks(jointRecords.size(), nullptr);
    for (uint32_t j = 0; j < jointRecords.size(); ++j)
        if (jointRecords[j] != nullptr)
        {
            KSystem::KArray<K4DFloatMatrix> &track = pPose->GetJointAt(static_cast<int>(j))->m_matrixTrack;
            (void)track.Reserve(track.GetLength() + static_cast<uint32_t>(F));
            tracks[j] = &track;
        }
    std::vector<K3DPoseMorph *> morphs(morphRecords.size(), nullptr);
    for (uint32_t e = 0; e < morphRecords.size(); ++e)
        if (morphRecords[e] != nullptr)
        {
            K3DPoseMorph &morph = *pPose->GetMorphAt(static_cast<int>(e));
            const uint64_t nWeights = morph.m_weights.GetLength() + F * morph.m_targets.GetLength();
            if (nWeights <= 0xFFFFFFFFu)
                (void)morph.m_weights.Reserve(static_cast<uint32_t>(nWeights));
            morphs[e] = &morph;
        }
    // The frames record by record: a channel writes only its node's
    // record, and a joint's matrix or a morph row reads only its own, so
    // each record's frames follow from its own channels alone, sampled in
    // channel order as before.  One track is then written at a time, and
    // every record ends in the state its last frame left (which the next
    // animation starts from).
    struct RecordFrames
    {
        NodeRecord *pRecord;
        std::vector<AnimationChannel *> channels;
        std::vector<uint32_t> joints, morphs;
    };
    std::vector<RecordFrames> records;
    std::unordered_map<const NodeRecord *, size_t> recordSlots;
    auto framesOf = [&](NodeRecord *pRecord) -> RecordFrames & {
        auto slot = recordSlots.emplace(pRecord, records.size());
        if (slot.second)
            records.push_back(RecordFrames{pRecord, {}, {}, {}});
        return records[slot.first->second];
    };
    for (uint32_t k = 0; k < pEntry->channels.GetLength(); ++k)
    {
        AnimationChannel &channel = *pEntry->channels.GetAt(k);
        if (channel.accepted)
            framesOf(channel.node).channels.push_back(&channel);
    }
    for (uint32_t j = 0; j < jointRecords.size(); ++j)
        if (jointRecords[j] != nullptr)
            framesOf(jointRecords[j]).joints.push_back(j);
    for (uint32_t e = 0; e < morphRecords.size(); ++e)
        if (morphRecords[e] != nullptr)
            framesOf(morphRecords[e]).morphs.push_back(e);
    // Every record plays the same frame times: taken once (up to a few
    // seconds' worth at high rates; longer poses divide as they go).
    std::vector<double> frameTimes;
    if (records.size() > 1 && F <= kMaxFrameTimes)
    {
        frameTimes.resize(static_cast<size_t>(F));
        for (uint64_t f = 0; f < F; ++f)
            frameTimes[static_cast<size_t>(f)] = static_cast<double>(f) / m_frameRate;
    }
    std::vector<float> row;
    for (RecordFrames &frames : records)
        PlayRecordFrames(frames, F, m_frameRate, frameTimes.empty() ? nullptr : frameTimes.data(), jointRests, tracks,
                         morphs, m_axis, row);
    pPose->Unlock();
    return nResult;
}

} // namespace KovaraGL
