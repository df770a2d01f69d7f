/* The recording Direct3D 9 stand-in.  Log letters: O create surface,
   D get description, L lock, U unlock, G get back buffer, C clear,
   B begin scene, S stretch, E end scene, P present, b back buffer
   released, s staging surface released, R reset, d device released,
   o object released. */
#include "fake_d3d9.h"

#include <stdlib.h>
#include <string.h>

/* All the methods below share this one block. Result codes, the pitch padding and the reported
   format are set in it beforehand and steer the answers, while arguments, reference counts and the
   call log are written back into it. Control starts at FakeDirect3DCreate9, whose object hands out
   the device, which in turn hands out the surfaces. Object and device are static and merely
   counted, whereas a surface is a heap block that its release frees. FakeD3D9Clear has to run
   before a test relies on the defaults, since the reported format is not zero. */
static FakeD3D9State s_state;

typedef struct FakeSurface
{
    /* Must stay the first member: the methods receive a pointer to this interface and cast it back
       to FakeSurface. */
    IDirect3DSurface9 face;
    /* Decides which counter and log letter a release uses, and lets StretchRect tell the two kinds
       of surface apart. */
    int bBackBuffer;
} FakeSurface;

static void Log(char c)
{
    size_t n = strlen(s_state.log);
    /* Needs room for the letter and its terminator: with 256 bytes the last letter lands at index
       254, and later ones are dropped without an error. */
    if (n + 1 < sizeof(s_state.log)) {
        s_state.log[n] = c;
        s_state.log[n + 1] = 0;
    }
}

FakeD3D9State *FakeD3D9(void)
{
    return &s_state;
}

void FakeD3D9Clear(void)
{
    /* Has to come before the memset, which wipes the pointer. Freeing null is harmless when no
       surface was created. */
    free(s_state.pPixels);
    /* Zero is S_OK, so after this each result code in the state means success until a test sets
       another. */
    memset(&s_state, 0, sizeof(s_state));
    s_state.descFormat = D3DFMT_A8R8G8B8;
}

/* Surfaces */

static ULONG __stdcall SurfaceRelease(IDirect3DSurface9 *This)
{
    FakeSurface *p = (FakeSurface *)This;
    if (p->bBackBuffer) {
        --s_state.nBackBufferRefs;
        Log('b');
    } else {
        --s_state.nSurfaceRefs;
        Log('s');
    }
    /* The first release ends the surface, as no count is kept per surface. The pixels belong to
       the state and remain readable afterwards. */
    free(p);
    return 0;
}

static HRESULT __stdcall SurfaceGetDesc(IDirect3DSurface9 *This, D3DSURFACE_DESC *pDesc)
{
    (void)This;
    Log('D');
    memset(pDesc, 0, sizeof(*pDesc));
    /* Taken from the state rather than from the format given at creation, so a test can make the
       two differ. */
    pDesc->Format = s_state.descFormat;
    pDesc->Width = s_state.nSurfaceWidth;
    pDesc->Height = s_state.nSurfaceHeight;
    pDesc->Pool = s_state.surfacePool;
    return D3D_OK;
}

static HRESULT __stdcall SurfaceLockRect(IDirect3DSurface9 *This, D3DLOCKED_RECT *pLocked, const RECT *pRect,
                                         DWORD nFlags)
{
    (void)This;
    (void)pRect;
    (void)nFlags;
    Log('L');
    /* The letter is already logged, so the log shows failed attempts too. On failure the caller's
       structure stays unwritten. */
    if (FAILED(s_state.hrLock))
        return s_state.hrLock;
    pLocked->Pitch = s_state.nPitch;
    pLocked->pBits = s_state.pPixels;
    return D3D_OK;
}

static HRESULT __stdcall SurfaceUnlockRect(IDirect3DSurface9 *This)
{
    (void)This;
    Log('U');
    return D3D_OK;
}

/* Entries not named here are null, so a newly used surface operation must be added before it can
   be called. */
static IDirect3DSurface9Vtbl s_surfaceTable = {
    .Release = SurfaceRelease,
    .GetDesc = SurfaceGetDesc,
    .LockRect = SurfaceLockRect,
    .UnlockRect = SurfaceUnlockRect,
};

static IDirect3DSurface9 *NewSurface(int bBackBuffer)
{
    FakeSurface *p = (FakeSurface *)calloc(1, sizeof(FakeSurface));
    p->face.lpVtbl = &s_surfaceTable;
    p->bBackBuffer = bBackBuffer;
    return &p->face;
}

/* The device */

static IDirect3DDevice9 s_device;

static ULONG __stdcall DeviceRelease(IDirect3DDevice9 *This)
{
    (void)This;
    --s_state.nDeviceRefs;
    Log('d');
    return 0;
}

static HRESULT __stdcall DeviceCreateOffscreenPlainSurface(IDirect3DDevice9 *This, UINT nWidth, UINT nHeight,
                                                           D3DFORMAT format, D3DPOOL pool,
                                                           IDirect3DSurface9 **ppSurface, HANDLE *pShared)
{
    (void)This;
    (void)pShared;
    Log('O');
    /* A failed creation touches neither the counters nor the caller's pointer. */
    if (FAILED(s_state.hrCreateSurface))
        return s_state.hrCreateSurface;
    s_state.nSurfaceWidth = nWidth;
    s_state.nSurfaceHeight = nHeight;
    s_state.surfaceFormat = format;
    s_state.surfacePool = pool;
    /* Four bytes per pixel whatever the format, plus the padding: width 4 with padding 8 gives
       rows of 24 bytes, so code that ignores the pitch writes to the wrong place. */
    s_state.nPitch = (INT)(nWidth * 4) + s_state.nPitchPad;
    /* There is one pixel buffer for all staging surfaces, so a new surface replaces the pixels of
       the previous one. */
    free(s_state.pPixels);
    /* The extra byte keeps the request above zero even for a height of 0; calloc makes untouched
       pixels, padding included, read as 0. */
    s_state.pPixels = (unsigned char *)calloc((size_t)s_state.nPitch * nHeight + 1, 1);
    ++s_state.nSurfacesCreated;
    ++s_state.nSurfaceRefs;
    *ppSurface = NewSurface(0);
    return D3D_OK;
}

static HRESULT __stdcall DeviceGetBackBuffer(IDirect3DDevice9 *This, UINT nSwapChain, UINT nBuffer,
                                             D3DBACKBUFFER_TYPE type, IDirect3DSurface9 **ppBackBuffer)
{
    (void)This;
    Log('G');
    if (nSwapChain != 0 || nBuffer != 0 || type != D3DBACKBUFFER_TYPE_MONO)
        return D3DERR_INVALIDCALL;
    if (FAILED(s_state.hrBackBuffer))
        return s_state.hrBackBuffer;
    /* Each successful call makes a separate surface, so the count returns to zero only when every
       one has been released. */
    ++s_state.nBackBufferRefs;
    *ppBackBuffer = NewSurface(1);
    return D3D_OK;
}

static HRESULT __stdcall DeviceClear(IDirect3DDevice9 *This, DWORD nRects, const D3DRECT *pRects, DWORD nFlags,
                                     D3DCOLOR colour, float z, DWORD nStencil)
{
    (void)This;
    (void)nStencil;
    Log('C');
    /* Accepts a clear of the whole target only; a refused call leaves the recorded values as they
       were. */
    if (nRects != 0 || pRects != NULL)
        return D3DERR_INVALIDCALL;
    s_state.nClearFlags = nFlags;
    s_state.clearColour = colour;
    s_state.clearZ = z;
    return D3D_OK;
}

static HRESULT __stdcall DeviceBeginScene(IDirect3DDevice9 *This)
{
    (void)This;
    Log('B');
    return D3D_OK;
}

static HRESULT __stdcall DeviceEndScene(IDirect3DDevice9 *This)
{
    (void)This;
    Log('E');
    return D3D_OK;
}

static HRESULT __stdcall DeviceStretchRect(IDirect3DDevice9 *This, IDirect3DSurface9 *pSource, const RECT *pSourceRect,
                                           IDirect3DSurface9 *pTarget, const RECT *pTargetRect,
                                           D3DTEXTUREFILTERTYPE filter)
{
    (void)This;
    Log('S');
    /* The cast relies on the surface having come from NewSurface; a null one counts as neither
       kind. */
    s_state.bStretchFromStaging = pSource != NULL && !((FakeSurface *)pSource)->bBackBuffer;
    s_state.bStretchToBackBuffer = pTarget != NULL && ((FakeSurface *)pTarget)->bBackBuffer;
    /* A null rectangle keeps the earlier record, which is all zeros after a clear of the state. */
    if (pSourceRect != NULL)
        s_state.stretchSource = *pSourceRect;
    if (pTargetRect != NULL)
        s_state.stretchTarget = *pTargetRect;
    s_state.stretchFilter = filter;
    return s_state.hrStretch;
}

static HRESULT __stdcall DevicePresent(IDirect3DDevice9 *This, const RECT *pSource, const RECT *pTarget, HWND hWnd,
                                       const RGNDATA *pDirty)
{
    (void)This;
    Log('P');
    if (pSource != NULL || pTarget != NULL || hWnd != NULL || pDirty != NULL)
        return D3DERR_INVALIDCALL;
    /* Calls refused above use up no entry. The first accepted call reads entry 0, the eighth entry
       7, and the ninth gets D3D_OK. */
    int n = s_state.nPresents++;
    return n < 8 ? s_state.presentResults[n] : D3D_OK;
}

static HRESULT __stdcall DeviceReset(IDirect3DDevice9 *This, D3DPRESENT_PARAMETERS *pParams)
{
    (void)This;
    Log('R');
    /* Copied before the result is returned, so the parameters can be checked even when the reset
       fails. */
    s_state.resetParams = *pParams;
    return s_state.hrReset;
}

static IDirect3DDevice9Vtbl s_deviceTable = {
    .Release = DeviceRelease,
    .Reset = DeviceReset,
    .Present = DevicePresent,
    .GetBackBuffer = DeviceGetBackBuffer,
    .StretchRect = DeviceStretchRect,
    .CreateOffscreenPlainSurface = DeviceCreateOffscreenPlainSurface,
    .BeginScene = DeviceBeginScene,
    .EndScene = DeviceEndScene,
    .Clear = DeviceClear,
};

/* The Direct3D object */

static IDirect3D9 s_object;

static ULONG __stdcall ObjectRelease(IDirect3D9 *This)
{
    (void)This;
    --s_state.nObjectRefs;
    Log('o');
    return 0;
}

static HRESULT __stdcall ObjectCreateDevice(IDirect3D9 *This, UINT nAdapter, D3DDEVTYPE type, HWND hFocusWindow,
                                            DWORD nBehaviour, D3DPRESENT_PARAMETERS *pParams,
                                            IDirect3DDevice9 **ppDevice)
{
    (void)This;
    /* Recorded ahead of the failure check and without a log letter, so a refused creation still
       shows its arguments. */
    s_state.nAdapter = nAdapter;
    s_state.deviceType = type;
    s_state.hFocusWindow = hFocusWindow;
    s_state.nBehaviour = nBehaviour;
    s_state.params = *pParams;
    if (FAILED(s_state.hrCreateDevice))
        return s_state.hrCreateDevice;
    s_device.lpVtbl = &s_deviceTable;
    ++s_state.nDeviceRefs;
    *ppDevice = &s_device;
    return D3D_OK;
}

static IDirect3D9Vtbl s_objectTable = {
    .Release = ObjectRelease,
    .CreateDevice = ObjectCreateDevice,
};

IDirect3D9 *__stdcall FakeDirect3DCreate9(UINT nSDKVersion)
{
    /* Counts attempts, including those that return null; nObjectRefs rises only on success. */
    ++s_state.nCreates;
    s_state.nSDKVersion = nSDKVersion;
    if (s_state.bCreateFails)
        return NULL;
    s_object.lpVtbl = &s_objectTable;
    ++s_state.nObjectRefs;
    return &s_object;
}
