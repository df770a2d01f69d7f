// A recording renderer: implements every operation of both faces of
// K3DRenderContextInterface, records each call with its arguments as one
// line of text and answers a scripted result (0, null or false unless the
// test set one).  Tests of any render-context front or renderer use it as
// the contract double: what they forward must reach it unchanged.  The
// recording itself is the CallRecorder's (call_recorder.h).
//
// It also holds the state the interface's own computations read: the
// viewport, the projection screen, the camera and the current
// transformation are settable members, answered by the getters (which still
// record) and replaced by SetProjectionScreen, SetCamera and
// SetMatrixTransformation.  IsSphereIntoView and GetProjectedPosition record
// their call and then run the interface's own implementation on that state.
#pragma once

#include "common/kovaragl/k3d_render_context_interface.h"

#include "recording_render_buffer.h"

#include <cstdint>

namespace threed_test {

using namespace KovaraGL;

// Stands in for a renderer: calls arrive through the paint or the 3D face and leave an entry in
// the one recorder inherited from RecordingRenderBuffer. The setters for projection, camera and
// transformation first store their arguments and then record; the matching getters first copy the
// stored values out and then record. The two view computations note the call and run the base
// interface's code in place of a scripted answer. State and scripted results are independent, so
// scripting an error code does not stop a setter from storing.
class RecordingRenderContext : public RecordingRenderBuffer<K3DRenderContextInterface>
{
public:
    // Links this class to its parent by the address of the parent's descriptor. IsKindOf and
    // DynamicCast compare descriptor addresses, not names, so there must be one object for the
    // whole program; static inline gives that although the definition sits in a header.
    static inline const NSLRuntimeClass m_RuntimeClass = {"threed_test::RecordingRenderContext",
                                                          &K3DRenderContextInterface::m_RuntimeClass, nullptr};

    // The counter is optional and not owned. It must outlive the object, because the destructor
    // increments it.
    explicit RecordingRenderContext(int *pDeaths = nullptr) : m_pDeaths(pDeaths)
    {
        // A scale of 1 on each axis gives the identity matrix, the same start RandomRotation uses
        // for its turns.
        m_camera = K3DMatrix(K3DVector(1, 1, 1));
        m_transform = m_camera;
    }
    ~RecordingRenderContext() override
    {
        // The hook runs before the counter is raised, so it still sees the count without this
        // death. Members and the base recorder are destroyed only after this body ends, which lets
        // the hook read the recorded calls and the state.
        if (m_pfnOnDelete != nullptr)
            m_pfnOnDelete(this);
        if (m_pDeaths != nullptr)
            ++*m_pDeaths;
    }

    // Seen by the destructor, before anything of this object is gone.
    void (*m_pfnOnDelete)(RecordingRenderContext *) = nullptr;
    // Not read by this class. The hook is a plain function pointer and cannot capture anything,
    // but it receives the object and can find its test's data here.
    void *m_pOnDeleteData = nullptr;

    // The state (identity camera and transformation, no viewport, a
    // parallel projection of scale 1).
    KGLImageRect m_viewport;
    // These three are set together by SetProjectionScreen and handed out together by
    // GetProjectionScreen. A test may also write them directly, which leaves no entry in the
    // record.
    K3DFloatVector m_vScreen;
    double m_zScale = 1, m_pixelAspect = 1;
    // Each matrix belongs with the vector of the same role below: SetCamera replaces m_camera and
    // m_vCamera, SetMatrixTransformation replaces m_transform and m_vTranslation.
    K3DMatrix m_camera, m_transform;
    K3DVector m_vCamera, m_vTranslation;

    const NSLRuntimeClass *GetRuntimeClass() const override { return &m_RuntimeClass; }
    const char *GetClassName() const override { return m_RuntimeClass.m_pszClassName; }
    // Answers for this class itself and leaves every other descriptor to the interface, which
    // knows its own ancestors.
    bool IsKindOf(const NSLRuntimeClass *pClass) const override
    {
        return pClass == &m_RuntimeClass || K3DRenderContextInterface::NSLClassKindOf(pClass);
    }
    // The result is an untyped pointer, so it must already be the address of the class asked for.
    // This class can answer only for itself; for a base the interface does the conversion, as a
    // base part may lie at another address within the object.
    void *DynamicCast(const NSLRuntimeClass *pClass) override
    {
        if (pClass == &m_RuntimeClass)
            return this;
        return K3DRenderContextInterface::NSLClassCast(this, pClass);
    }

// Defined again because recording_render_buffer.h undefines its own copy at its end. It is a
// return statement here too, so state has to be stored or copied out before it.
#define RECORD(R, Name, ...) return Record<R>(#Name __VA_OPT__(, ) __VA_ARGS__)

    // The paint face.
    KGLImageObject *GetTargetImage() override
    {
        RECORD(KGLImageObject *, GetTargetImage);
    }
    KGLImageObject *GetTargetZBuffer() override
    {
        RECORD(KGLImageObject *, GetTargetZBuffer);
    }
    // A null pointer is accepted and only recorded. The returned number is the scripted one and
    // does not depend on the viewport: with nothing scripted it is 0 even when a rectangle was
    // written.
    int GetViewPort(KGLImageRect *a) override
    {
        if (a != nullptr)
            *a = m_viewport;
        RECORD(int, GetViewPort, a);
    }
    int AttachTargetImage(KGLImageObject *a, KGLImageObject *b, const KGLImageRect *c) override
    {
        RECORD(int, AttachTargetImage, a, b, c);
    }
    int DetachTargetImage() override
    {
        RECORD(int, DetachTargetImage);
    }
    int AppendTransformation(const KGLAffine &a, uint32_t b) override
    {
        RECORD(int, AppendTransformation, a, b);
    }
    int SetTransformation(const KGLAffine &a, uint32_t b) override
    {
        RECORD(int, SetTransformation, a, b);
    }
    int CurrentAffine(KGLAffine *a) override
    {
        RECORD(int, CurrentAffine, a);
    }
    int CurrentTransparency() override
    {
        RECORD(int, CurrentTransparency);
    }
    // Push, pop and reset are recorded only. They do not save, restore or clear m_transform, so a
    // test that needs another current transformation after a pop has to set it.
    int PushTransformation() override
    {
        RECORD(int, PushTransformation);
    }
    int PopTransformation() override
    {
        RECORD(int, PopTransformation);
    }
    int ResetTransformation() override
    {
        RECORD(int, ResetTransformation);
    }
    uint64_t SetPaintFlags(uint64_t a) override
    {
        RECORD(uint64_t, SetPaintFlags, a);
    }
    uint64_t GetPaintFlags() override
    {
        RECORD(uint64_t, GetPaintFlags);
    }
    int FillClearTarget(uint32_t a, uint64_t b) override
    {
        RECORD(int, FillClearTarget, a, b);
    }
    int FillRectangle(int32_t a, int32_t b, int32_t c, int32_t d, uint32_t e, double f, int32_t g) override
    {
        RECORD(int, FillRectangle, a, b, c, d, e, f, g);
    }
    int FillPolygon(const float *a, uint32_t b, uint32_t c, double d, int32_t e) override
    {
        RECORD(int, FillPolygon, a, b, c, d, e);
    }
    int DrawImage(const KGLPaintParam &a, KGLImageObject *b, const KGLImageRect *c) override
    {
        RECORD(int, DrawImage, a, b, c);
    }
    int DrawMesh(const float *a, const float *b, uint32_t c, uint32_t d, const KGLPaintParam &e, KGLImageObject *f,
                 const KGLImageRect *g) override
    {
        RECORD(int, DrawMesh, a, b, c, d, e, f, g);
    }
    int DrawImages(uint32_t a, const KGLPaintParam *b, KGLImageObject *const *c, const KGLImageRect *d) override
    {
        RECORD(int, DrawImages, a, b, c, d);
    }
    int Flush() override
    {
        RECORD(int, Flush);
    }
    int Finish() override
    {
        RECORD(int, Finish);
    }

    // The 3D operations.
    int CopyTargetFrom(K3DRenderContextInterface *a, uint32_t b, int32_t c, int32_t d, const KGLImageRect *e) override
    {
        RECORD(int, CopyTargetFrom, a, b, c, d, e);
    }
    int AttachMultiTargetImages(KGLImageObject *const *a, uint32_t b) override
    {
        RECORD(int, AttachMultiTargetImages, a, b);
    }
    KGLImageObject *const *GetMultiTargetImages(uint32_t *a) override
    {
        RECORD(KGLImageObject *const *, GetMultiTargetImages, a);
    }
    // The values are stored before recording because RECORD returns. They are stored whatever
    // result is scripted, so a later GetProjectionScreen answers them even if this call reported
    // an error.
    int SetProjectionScreen(const K3DFloatVector &a, double b, double c) override
    {
        m_vScreen = a, m_zScale = b, m_pixelAspect = c;
        RECORD(int, SetProjectionScreen, a, b, c);
    }
    // The outputs are filled first, so Record receives the stored values and not what the caller's
    // variables held before the call.
    int GetProjectionScreen(K3DFloatVector &a, double &b, double &c) override
    {
        a = m_vScreen, b = m_zScale, c = m_pixelAspect;
        RECORD(int, GetProjectionScreen, a, b, c);
    }
    // Unlike the projection screen, the perspective matrix has no stored copy:
    // SetPerspectiveMatrix does not influence what this answers, and the caller's matrix is not
    // written here.
    bool GetPerspectiveMatrix(K4DFloatMatrix &a) override
    {
        RECORD(bool, GetPerspectiveMatrix, a);
    }
    void SetPerspectiveMatrix(int32_t a, const K4DFloatMatrix &b, bool c) override
    {
        RECORD(void, SetPerspectiveMatrix, a, b, c);
    }
    void EnablePerspectiveMatrix(bool a) override
    {
        RECORD(void, EnablePerspectiveMatrix, a);
    }
    // Matrix and vector are replaced as a pair, so that the computations in the interface never
    // see a new rotation with an old position.
    void SetCamera(const K3DMatrix &a, const K3DVector &b) override
    {
        m_camera = a, m_vCamera = b;
        RECORD(void, SetCamera, a, b);
    }
    void GetCamera(K3DMatrix &a, K3DVector &b) override
    {
        a = m_camera, b = m_vCamera;
        RECORD(void, GetCamera, a, b);
    }
    // Note is used because RECORD would return a scripted value before the computation ran. Noting
    // first also puts this call ahead of any getter calls the computation makes. The qualified
    // name is needed: an unqualified call would be virtual and come back to this override without
    // end.
    bool IsSphereIntoView(const K3DVector &a, double b) override
    {
        Note("IsSphereIntoView", a, b);
        return K3DRenderContextInterface::IsSphereIntoView(a, b);
    }
    // The position is noted before it is computed, so the recorder is given a as the caller left
    // it. The result and the final value of a come from the interface, and a scripted result has
    // no effect.
    bool GetProjectedPosition(K2DVector &a, const K3DVector &b, double c) override
    {
        Note("GetProjectedPosition", a, b, c);
        return K3DRenderContextInterface::GetProjectedPosition(a, b, c);
    }
    void SetParallax(double a, double b, double c) override
    {
        RECORD(void, SetParallax, a, b, c);
    }
    double GetParallax() override
    {
        RECORD(double, GetParallax);
    }
    void SetZClipRange(double a, double b) override
    {
        RECORD(void, SetZClipRange, a, b);
    }
    int SetLightEntries(const K3DLightEntry *a, uint32_t b) override
    {
        RECORD(int, SetLightEntries, a, b);
    }
    int SetShadowMap(int32_t a, KGLImageObject *b, const ShadowMapInfo *c, KGLImageObject *d) override
    {
        RECORD(int, SetShadowMap, a, b, c, d);
    }
    void SetFog(uint32_t a, double b, double c) override
    {
        RECORD(void, SetFog, a, b, c);
    }
    void EnableFog(bool a) override
    {
        RECORD(void, EnableFog, a);
    }
    void SetRayTracingParameter(const void *a) override
    {
        RECORD(void, SetRayTracingParameter, a);
    }
    void SetEnvironmentMappingImage(KGLImageObject *a, uint32_t b) override
    {
        RECORD(void, SetEnvironmentMappingImage, a, b);
    }
    void SetEnvironmentMappingMatrix(const K3DFloatMatrix &a) override
    {
        RECORD(void, SetEnvironmentMappingMatrix, a);
    }
    int GetRenderingCapacity(void *a) override
    {
        RECORD(int, GetRenderingCapacity, a);
    }
    int CurrentParallaxView() override
    {
        RECORD(int, CurrentParallaxView);
    }
    int SelectParallaxView(int a) override
    {
        RECORD(int, SelectParallaxView, a);
    }
    int SetRenderingBufferSize(uint32_t a) override
    {
        RECORD(int, SetRenderingBufferSize, a);
    }
    int Begin3DRenderer(uint32_t a, uint32_t b) override
    {
        RECORD(int, Begin3DRenderer, a, b);
    }
    int End3DRenderer(uint32_t a, uint32_t b) override
    {
        RECORD(int, End3DRenderer, a, b);
    }
    int EndRendering(uint32_t a, KSystem::KSignalEvent *b) override
    {
        RECORD(int, EndRendering, a, b);
    }
    int ExtendedOperation(uint32_t a, uint32_t b) override
    {
        RECORD(int, ExtendedOperation, a, b);
    }
    // The function is not called; its address is recorded and the scripted number returned. The
    // cast is needed because C++ does not convert a function pointer to void * implicitly.
    uint32_t CallFunction(uint32_t (*a)(uint32_t), uint32_t b) override
    {
        RECORD(uint32_t, CallFunction, reinterpret_cast<void *>(a), b);
    }
    K3DRenderDevice *GetRenderDevice(uint32_t a, uint32_t b) override
    {
        RECORD(K3DRenderDevice *, GetRenderDevice, a, b);
    }
    int AttachRenderDevice(K3DRenderDevice *a, uint32_t b, uint32_t c) override
    {
        RECORD(int, AttachRenderDevice, a, b, c);
    }

    // The render-buffer face: the transformation state here, the rest
    // RecordingRenderBuffer's (the stack and Flush are the paint face's).
    int32_t SetMatrixTransformation(const K3DMatrix &a, const K3DVector &b, const Color3D *c, int32_t d) override
    {
        m_transform = a, m_vTranslation = b;
        RECORD(int32_t, SetMatrixTransformation, a, b, c, d);
    }
    // Fills a and b from the state before recording. The colour and the integer are not written,
    // so a caller that reads them must have set them beforehand.
    int32_t GetMatrixTransformation(K3DMatrix &a, K3DVector &b, Color3D *c, int32_t *d) override
    {
        a = m_transform, b = m_vTranslation;
        RECORD(int32_t, GetMatrixTransformation, a, b, c, d);
    }

#undef RECORD

private:
    // Null when the test does not count deaths; the integer belongs to the test.
    int *m_pDeaths;
};

} // namespace threed_test
