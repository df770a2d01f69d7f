// A recording stand-in for the Direct3D 9 object, device and surfaces that
// the stereo-blit display method uses: it answers what the state says,
// keeps the staging surface's pixels in memory and logs the calls in order
// (one letter each, see fake_d3d9.c).  Written in C over the interfaces'
// plain function tables, so only the few operations used are filled in.
#pragma once

#include <d3d9.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FakeD3D9State
{
    /* Direct3DCreate9 */
    int nCreates;
    UINT nSDKVersion;
    int bCreateFails;
    /* CreateDevice */
    HRESULT hrCreateDevice;
    UINT nAdapter;
    D3DDEVTYPE deviceType;
    HWND hFocusWindow;
    DWORD nBehaviour;
    D3DPRESENT_PARAMETERS params;
    /* CreateOffscreenPlainSurface and the staging surface */
    HRESULT hrCreateSurface;
    UINT nSurfaceWidth, nSurfaceHeight;
    D3DFORMAT surfaceFormat;
    D3DPOOL surfacePool;
    D3DFORMAT descFormat; /* what GetDesc reports */
    INT nPitchPad;        /* bytes added to the row pitch */
    HRESULT hrLock;
    unsigned char *pPixels;
    INT nPitch;
    int nSurfacesCreated;
    /* the frame */
    HRESULT hrBackBuffer;
    DWORD nClearFlags;
    D3DCOLOR clearColour;
    float clearZ;
    HRESULT hrStretch;
    RECT stretchSource, stretchTarget;
    int bStretchFromStaging, bStretchToBackBuffer;
    D3DTEXTUREFILTERTYPE stretchFilter;
    HRESULT presentResults[8]; /* one per present, in turn; S_OK after */
    int nPresents;
    HRESULT hrReset;
    D3DPRESENT_PARAMETERS resetParams;
    /* references held out: object, device, staging surfaces, back buffers */
    int nObjectRefs, nDeviceRefs, nSurfaceRefs, nBackBufferRefs;
    char log[256];
} FakeD3D9State;

/* The one state, cleared (and its surface memory freed) by FakeD3D9Clear. */
FakeD3D9State *FakeD3D9(void);
void FakeD3D9Clear(void);
IDirect3D9 *__stdcall FakeDirect3DCreate9(UINT nSDKVersion);

#ifdef __cplusplus
}
#endif
