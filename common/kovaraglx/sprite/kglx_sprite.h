// The sprite: the node of every 2D scene.  A sprite carries a parameter
// block (position, centre, zoom, rotation, transparency, paint flags), an
// optional image per eye, hooks it calls (drawer, filters, timers, mouse and
// key listeners), a queue of actions and an ordered list of children.
//
// Children are kept ascending by priority and painted from the last to the
// first, so a lower priority ends up in front.  A child entry either owns
// the child (a KSystem::KSmartObject holder that deletes it with the entry)
// or only refers to it; a plain child that dies leaves a dead entry, which
// the next walk over the list skips and drops.
//
// Every sprite has a lock, by default the engine-wide KSystem::g_mutexGlobal;
// tree changes, setters and the by-ID operations hold it.  The virtual
// operations keep a fixed order (derived sprite classes and the script
// classes depend on it).
//
// Input runs down the tree: a mouse event goes to the child under the
// pointer (or the one holding the capture), a key to the focused child; each
// sprite offers it to its listener first.  Commands run up to the parent
// with the sprite's ID put in front (kglx_sprite_input.cpp).
//
// Placement: the parameter block gives an affine transform from the
// sprite's coordinates to its parent's (optionally through the parent's 3D
// view for depth-scaled sprites).  Redraw requests climb the tree as
// rectangles in each parent's coordinates.  A buffered sprite paints its
// children into its buffer's image (only its dirty rectangle) and shows
// that image like any other.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_object_ptr.h"
#include "common/kovara/ksys_reference_array.h"
#include "common/kovara/ksys_string.h"
#include "common/kovaragl/kgl_object.h"
#include "threed/math/k3d_vector.h"

#include <cstdint>

namespace KSystem {
class KSharableMutex;
class KXMLDocument;
} // namespace KSystem

namespace KovaraGL {

class K3DRenderContext;
class KGLDrawImageParamList;
class KGLImageObject;
class KGLPaintContextInterface;
class KGLSpriteAction;
class KGLSpriteDrawer;
class KGLSpriteFilter;
class KGLSpriteKeyListener;
class KGLSpriteMouseListener;
class KGLSpriteTimer;
struct KGLAffine;
struct KGLImageRect;
struct KGLCompositionRequest;
struct KGLCompositionString;
struct KGLImageInfo;
struct KGLPaintParam;

// Rectangle between sprites: inclusive bounds, right and bottom -1 for an
// empty one.
struct KGLSpriteRect
{
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};

// The nFlags of sprites made from now on (16 at start).
NSL_EXPORT extern uint32_t g_defaultSpriteFlags;

class NSL_EXPORT KGLSprite : public KGLObject
{
    NSL_DECLARE_DYNCREATE_CLASS(KGLSprite)

public:
    // Queued actions (kglx_sprite_action.h), the image source
    // (kglx_sprite_animator.h) and the off-screen buffer
    // (kglx_sprite_buffer.h).
    class Action;
    class Imager;
    class Buffer;

    // One entry of the vertex list: a point of the paint parameters.
    struct Vertex
    {
        float x;
        float y;
    };

    struct Parameter
    {
        uint32_t nFlags;
        uint32_t nSpriteFlags;
        K3DVector vDst;
        K2DVector vCenter;
        K2DVector vZoom;
        double zAngle;
        double xyCross;
        int32_t nTransparency;
        int32_t paramFilter;
        int32_t paramFilter2;
        uint32_t rgbColorParam;
        uint32_t nVertexCount;
        Vertex *pVertices;
    };

    // The 3D view a sprite provides to its depth-scaled children; stored in
    // the object stream as these 80 bytes.
    struct View3D
    {
        float vScreen[3];
        float zScale;
        float pixelAspect;
        float xParallax;
        float zFocusRate;
        float xScreenDelta;
        K3DVector vEye;
        K3DVector vTarget;

        View3D();
    };

    enum : uint32_t
    {
        // nSpriteFlags: depth-scaled placement and depth sorting.
        flagZScale = 1,
    };

    enum : uint64_t
    {
        // m_flags
        flagDisabled = 0x1,
        flagNoKeyInput = 0x2,
        flagNoWheelInput = 0x4,
        flagKeyFocus = 0x10,
        flagFocusable = 0x20,
        flagHitTransparent = 0x40,
        flagNoFocusNavigation = 0x80,
        flagGroupContinued = 0x100,
        flagModalFirst = 0x200,
        flagModalEnd = 0x400,
    };

    // Mouse flag bits.
    enum : uint64_t
    {
        mouseIndexMask = 0xFF,
        flagTouchInput = 0x1000000,
        flagNoListeners = 0x10000000,
    };

    // Command priorities.
    enum : int32_t
    {
        commandLow = -5,
        commandBelow = -1,
        commandNormal = 0,
        commandAbove = 1,
        commandHigh = 5,
    };

    enum : int
    {
        scrollDefault = 0,
        scrollHorz = 1,
        scrollVert = 2,
    };

    // RegulateCenter's alignment bits.
    enum : int
    {
        regCenter = 0,
        regVCenter = 0,
        regLeft = 1,
        regRight = 2,
        regTop = 16,
        regBottom = 32,
    };

    enum : int
    {
        lockTaken = 0,
        lockFailed = 1,
        lockTimeout = 4,
    };

    KGLSprite();
    // A copy of the source's hooks, parameters, identity and children (see
    // Duplicate); not its listeners, focus, capture, parent or lock.
    KGLSprite(const KGLSprite &sprite);
    KGLSprite &operator=(const KGLSprite &) = delete;
    virtual ~KGLSprite();

    KGLObject *Duplicate() override;
    // The sprite body (below); every list is written in full or the first
    // failing record's status is answered.
    int SaveObject(KSystem::KFileInterface *pStream) override;
    // 0, or 1 when a field or record of the body cannot be read (the
    // members read so far are replaced; a record that fails is skipped and
    // leaves its entry empty).
    int LoadObject(KSystem::KFileInterface *pStream) override;
    // Binds a tree that was read: filters, timers, actions, the drawer, the
    // imager and the children.
    int OnLoaded() override;

    // Frame step and painting -------------------------------------------------
    // The frame step: imager, filters, timers, actions, then the children
    // from the first index up.
    virtual void UpdateFrame(uint32_t nElapsed);
    virtual void PostUpdateFrame();
    virtual void Draw(int nView);
    virtual void Paint(KGLPaintContextInterface *pContext, View3D *pView, int nView);
    virtual void OnPostPaint(int nView);
    virtual void CollectDrawImageParams(KGLDrawImageParamList *pList, View3D *pView, int nView);
    virtual void DrawBuffer(int nView);
    virtual KGLImageObject *GetFilteredImage(KGLPaintContextInterface *pContext, KGLImageObject *pBufferImage,
                                             KGLImageObject *pFilteredImage);
    // Marks the rectangle (null: the whole sprite) dirty and passes it up.
    virtual void InvalidateRect(const KGLSpriteRect *pRect);
    virtual void PaintImage(KGLPaintContextInterface *pContext, const KGLPaintParam &param, KGLImageObject *pImage);
    virtual void DrawChildren(int nView);
    virtual void PaintChildren(KGLPaintContextInterface *pContext, View3D *pView, int nView);
    virtual void CollectChildDrawImageParams(KGLDrawImageParamList *pList, View3D *pView, int nView);
    // False when the sprite must not be drawn (behind the eye).
    virtual bool GetTransform(KGLPaintParam *pParam, KGLAffine *pAffine, View3D *pView, int nView);
    // The bounding rectangle in the parent's coordinates.
    virtual bool GetSpriteRect(KGLSpriteRect *pRect);
    virtual bool LocalToParent(K2DVector &point);
    virtual bool LocalRectToParent(KGLSpriteRect &rect);
    virtual bool ParentToLocal(K2DVector &point);

    // Tree ----------------------------------------------------------------------
    // Inserts without ownership at the child's priority, taking it from
    // another parent first.
    virtual void AttachChild(KGLSprite *pChild);
    // Inserts with ownership; a child with another parent stays there and a
    // copy of it is added instead.
    virtual void AddChild(KGLSprite *pChild);
    // Takes the child out and hands it back alive (the caller owns it); null
    // when it is not a child here.
    virtual KGLSprite *DetachChild(KGLSprite *pChild);
    // Takes the child out, deleting an owned child; whether it was here.
    virtual bool RemoveChild(KGLSprite *pChild);
    virtual void DetachAllChildren();
    virtual void RemoveAllChildren();
    virtual KGLSprite *GetParent();

    // Hit tests and focus geometry -------------------------------------------
    // The first child from index 0 (the front) hit at the point, which then
    // becomes that child's local point; a missed child with flagModalEnd
    // hides the ones behind it.
    virtual KGLSprite *GetHitSpriteAt(K2DVector &point);
    // The clickable rectangle, the drawer, the image's pixel, or a child.
    virtual bool IsHitPoint(double x, double y);
    // Passes the query to the child under the point; false at a leaf.
    virtual bool QueryChildAt(double x, double y);
    virtual bool GetFocusCenter(K2DVector *pPoint);

    // Buffer ------------------------------------------------------------------
    virtual int CreateBuffer(int32_t nWidth, int32_t nHeight, uint32_t nFormat, uint32_t nDepth, uint64_t nFlags,
                             bool bZBuffer, bool bStereo, int nKind);
    virtual void ReleaseBuffer();
    virtual bool IsBuffered();
    virtual int BufferOperation(int nCode);
    virtual K3DRenderContext *GetBufferContext();
    virtual void ResetBuffer();
    virtual void AttachBufferObject(KGLObject *pObject, bool bOwned);
    virtual Buffer *GetBuffer();
    // The buffer-freeze count, changed atomically: while it is above zero
    // the sprite does not redraw its children into its buffer (the buffer
    // keeps what it shows, and the dirty area waits for the defrost).
    void FreezeBuffer() { __atomic_add_fetch(&m_nBufferFreeze, 1, __ATOMIC_SEQ_CST); }
    void DefrostBuffer() { __atomic_sub_fetch(&m_nBufferFreeze, 1, __ATOMIC_SEQ_CST); }
    int32_t GetBufferFreezeCount() const { return __atomic_load_n(&m_nBufferFreeze, __ATOMIC_SEQ_CST); }
    virtual bool GetFillBackColor(uint32_t *pArgb);
    virtual int SetFillBackColor(uint32_t nArgb, bool bFill);

    // Text, enabling, scrolling and buttons of derived sprites ---------------
    virtual KSystem::KString GetText();
    virtual void SetText(const wchar_t *pwszText);
    virtual void SetTextFont(const wchar_t *pwszFace, int32_t nSize);
    virtual bool IsEnabled();
    virtual void SetEnable(bool bEnable);
    virtual int32_t GetScrollPos(int nDir);
    virtual void SetScrollPos(int32_t nPos, int nDir);
    virtual int32_t GetScrollRange(int nDir);
    virtual void SetScrollRange(int32_t nRange, int nDir);
    virtual int32_t GetScrollPageSize(int nDir);
    virtual void SetScrollPageSize(int32_t nSize, int nDir);
    virtual bool IsButtonChecked();
    virtual void CheckButton(bool bCheck);

    // Description tags: 0 when the element was consumed, 1 otherwise.
    virtual int ReadXMLTag(KSystem::KXMLDocument *pElement, int nOption);
    virtual void AttachScrollBar(KGLSprite *pScrollSprite, int nDir);
    virtual void DetachScrollBar(KGLSprite *pScrollSprite, int nDir);

    // By ID: the descendant FindSpriteByID finds, under this sprite's lock --
    virtual bool IsSpriteVisible(const wchar_t *pwszID);
    virtual void SetSpriteVisible(const wchar_t *pwszID, bool bVisible);
    virtual int32_t GetSpritePriority(const wchar_t *pwszID);
    virtual void ChangeSpritePriority(const wchar_t *pwszID, int32_t nPriority);
    virtual int32_t GetSpriteTransparency(const wchar_t *pwszID);
    virtual void SetSpriteTransparency(const wchar_t *pwszID, int32_t nTransparency);
    virtual void GetSpriteRectangle(const wchar_t *pwszID, KGLSpriteRect *pRect);
    virtual void GetSpriteTextRect(const wchar_t *pwszID, KGLSpriteRect *pRect);
    virtual KSystem::KString GetSpriteText(const wchar_t *pwszID);
    virtual void SetSpriteText(const wchar_t *pwszID, const wchar_t *pwszText);
    virtual void SetSpriteTextFont(const wchar_t *pwszID, const wchar_t *pwszFace, int32_t nSize);
    virtual void SetSpriteImage(const wchar_t *pwszID, const wchar_t *pwszImageName);
    virtual bool IsSpriteEnabled(const wchar_t *pwszID);
    virtual void SetSpriteEnable(const wchar_t *pwszID, bool bEnable);
    virtual int32_t GetSpriteScrollPos(const wchar_t *pwszID, int nDir);
    virtual void SetSpriteScrollPos(const wchar_t *pwszID, int32_t nPos, int nDir);
    virtual int32_t GetSpriteScrollRange(const wchar_t *pwszID, int nDir);
    virtual void SetSpriteScrollRange(const wchar_t *pwszID, int32_t nRange, int nDir);
    virtual int32_t GetSpriteScrollPageSize(const wchar_t *pwszID, int nDir);
    virtual void SetSpriteScrollPageSize(const wchar_t *pwszID, int32_t nSize, int nDir);
    virtual bool IsSpriteButtonChecked(const wchar_t *pwszID);
    virtual void CheckSpriteButton(const wchar_t *pwszID, bool bCheck);

    // 3D view -----------------------------------------------------------------
    virtual void SetViewProjection(const K3DVector &vScreen, double zScale, double pixelAspect);
    virtual void SetViewParallax(double xParallax, double zFocusRate, double xScreenDelta);
    virtual void SetViewCamera(const K3DVector &vEye, const K3DVector &vTarget);

    // Capture and key focus -----------------------------------------------------
    // Each records this sprite in its parent and passes the request up to
    // the root: 0 when it reached a window, else 1.
    virtual int SetMouseCapture();
    virtual int ReleaseMouseCapture();
    virtual void OnMouseCaptureReleased();
    virtual KGLSprite *GetMouseCapture();
    virtual int SetKeyFocus();
    virtual int KillKeyFocus();
    virtual void OnSetKeyFocus();
    // Passes the loss down the chain of focused children.
    virtual void OnKillKeyFocus();
    // The child that receives a mouse event (the captured one, else the one
    // hit, whose predecessor under the pointer gets OnMouseLeave), with the
    // point in its coordinates; null without one or when it is disabled.
    virtual KGLSprite *GetMouseTarget(K2DVector *pPoint, double x, double y, uint64_t nFlags);

    // Mouse and key input -----------------------------------------------------
    // Mouse flags: bits 0-7 the pointer index, 16-23 the button; with
    // flagNoListeners only the sprites' own handlers run.  A button event
    // goes to the listener, the sprite's per-button handler, the target
    // child, then the listener's After... hook, until one consumes it.
    virtual bool OnMouseMove(double x, double y, uint64_t nFlags);
    virtual void OnMouseLeave(uint64_t nFlags);
    virtual int32_t OnSetCursor(double x, double y, uint64_t nFlags);
    virtual bool OnMouseWheel(int32_t nDelta, double x, double y, uint64_t nFlags);
    virtual bool OnButtonDown(double x, double y, uint64_t nFlags);
    virtual bool OnButtonUp(double x, double y, uint64_t nFlags);
    virtual bool OnButtonDblClk(double x, double y, uint64_t nFlags);
    virtual bool OnLButtonDown(double x, double y, uint64_t nFlags);
    virtual bool OnLButtonUp(double x, double y, uint64_t nFlags);
    virtual bool OnLButtonDblClk(double x, double y, uint64_t nFlags);
    virtual bool OnRButtonDown(double x, double y, uint64_t nFlags);
    virtual bool OnRButtonUp(double x, double y, uint64_t nFlags);
    virtual bool OnRButtonDblClk(double x, double y, uint64_t nFlags);
    virtual bool OnMButtonDown(double x, double y, uint64_t nFlags);
    virtual bool OnMButtonUp(double x, double y, uint64_t nFlags);
    virtual bool OnMButtonDblClk(double x, double y, uint64_t nFlags);
    virtual bool OnKeyDown(uint64_t nKey, uint64_t nFlags);
    virtual bool OnKeyUp(uint64_t nKey, uint64_t nFlags);
    virtual bool OnChar(uint32_t nCode);
    virtual bool OnStartComposition(KGLCompositionRequest *pRequest);
    virtual bool OnEndComposition();
    virtual bool OnCompositionString(const KGLCompositionString *pComposition);

    // Commands ------------------------------------------------------------------
    virtual bool NotifyCommand(const wchar_t *pwszCommand, int64_t nParam, int64_t nCode, int32_t nPriority,
                               int32_t bOverwritable);
    virtual bool OnCommand(const wchar_t *pwszCommand, int64_t nParam, int64_t nCode, int32_t nPriority,
                           int32_t bOverwritable);
    virtual bool PassCommandToFocus(const wchar_t *pwszCommand, int64_t nParam, int64_t nCode);

    // Lock: 0 taken, 4 time-out, 1 failure; a time-out of -1 waits without
    // limit.  Recursive for the owning thread.
    virtual int Lock(int64_t nTimeout = -1);
    // As Lock; the base ignores the source location.
    virtual int LockAt(const char *pszFile, int nLine, int64_t nTimeout = -1);
    virtual int Unlock();
    // When the calling thread is the only one let through the lock: gives
    // up every hold and returns how many there were; 0 otherwise.
    virtual int ReleaseAllLocks();
    // Takes the lock that many times again; 0, or 1 when a wait fails.
    virtual int Relock(int nCount);
    // The calling thread's count on the lock (0 when it holds none).
    virtual int GetLockCount();

    // The script class name, "Sprite" (the run-time class name stays
    // GetClassName's, which the object stream writes).
    virtual const wchar_t *GetScriptClassName();

    // Non-virtual operations ----------------------------------------------------
    static void SetDefaultFlags(uint32_t nFlags);
    static uint32_t GetDefaultFlags();

    const Parameter &GetParameter() const { return m_param; }
    void SetParameter(const Parameter &param);
    void ClearPaintFlagsHighByte();
    void ModifySpriteFlags(uint32_t nAdd, uint32_t nRemove);
    void SetPosition(double x, double y);
    void SetPosition3D(double x, double y, double z);
    void SetPositionVector(const K3DVector &v);
    void SetCenter(double x, double y);
    void SetZoom(double x, double y);
    void SetAngle(double rDegrees);
    void SetTransparency(int32_t nTransparency);
    void SetFilterParam(int32_t n);
    void SetFilter2Param(int32_t n);
    // Moves the centre to the anchor of the alignment (reg… bits) and
    // offsets, keeping the sprite where it is on screen; false when the
    // transform fails.
    bool RegulateCenter(int nAlign, double xOffset, double yOffset);
    bool IsDirty() const { return m_dirtyState != 0; }
    uint64_t GetFlags() const { return m_flags; }
    uint64_t ModifyFlags(uint64_t nAdd, uint64_t nRemove);
    // The rectangle that always counts as hit, held as x, y, width and
    // height in the record's four words.
    void SetClickableRect(const KGLSpriteRect &rect);
    const KGLSpriteRect &GetClickableRect() const { return m_rectClickable; }
    bool IsVisible() const { return m_visible != 0; }
    void SetVisible(bool bVisible);
    int32_t GetPriority() const { return m_priority; }
    void ChangePriority(int32_t nPriority);

    // Focus navigation (each under the lock) --------------------------------
    // Tab: the next focusable child after the focused one (searching inside
    // the others); a child with flagModalEnd keeps the focus in its group.
    // False, the focus killed, when the list runs out.
    bool FocusNext();
    // Shift+Tab: the same backwards, flagModalFirst ending the group.
    bool FocusPrevious();
    // Moves the focus to the sibling nearest in the direction.
    bool FocusInDirection(const K2DVector &direction);
    // The focusable child (other than pFrom, within pFrom's group) whose
    // focus centre lies ahead of the point in the direction with the lowest
    // distance along plus across; null when none lies ahead.
    KGLSprite *FindFocusTarget(KGLSprite *pFrom, const K2DVector &point, const K2DVector &direction);
    // Whether the image is opaque at the point: alpha above 7 for 32-bit
    // alpha images, not the clip colour for 8-bit clipped ones, above 127
    // for grey images with bGrey; other formats (and a failed lock) count
    // as hit, points outside the image do not.
    static bool ProbeImagePixel(KGLImageObject *pImage, double x, double y, bool bGrey);

    const KSystem::KString &GetID() const { return m_id; }
    void SetID(const wchar_t *pwszID);
    // The descendant at a backslash-separated path of IDs; a null or empty
    // path is this sprite, a trailing backslash the child itself.  Dead
    // entries met on the way are dropped.
    KGLSprite *FindSpriteByID(const wchar_t *pwszPath);

    uint32_t GetChildCount() const { return m_children.GetLength(); }
    KGLSprite *GetChildAt(uint32_t index) const { return m_children.GetAt(index); }
    int IndexOfChild(const KGLSprite *pChild) const { return m_children.IndexOf(pChild); }
    bool IsOwnedChild(KGLSprite *pChild);

    // Detaches this sprite from its parent, waiting at most nTimeout ms for
    // the lock: 0 done (or no parent), 4 on a time-out.
    int DetachSyncTimeout(int64_t nTimeout);

    void AttachImage(KGLImageObject *pImage, KGLImageObject *pImage2);
    KGLImageObject *GetImage() const;
    KGLImageObject *GetSecondImage() const;
    void GetImageSize(int32_t *pWidth, int32_t *pHeight);
    // 0, or 1 without an image (or when its information cannot be had).
    int GetImageInfo(KGLImageInfo *pInfo);
    const K2DVector &GetImageOrigin() const { return m_ptImageOrigin; }

    void SetDrawer(KGLSpriteDrawer *pDrawer);
    KGLSpriteDrawer *GetDrawer() const { return m_pDrawer.Get(); }

    // Filters (derived from the drawer), in order; an added filter is owned.
    void AttachFilter(KGLSpriteDrawer *pFilter);
    void AddFilter(KGLSpriteDrawer *pFilter);
    void RemoveFilter(KGLSpriteDrawer *pFilter);
    void RemoveAllFilters();
    KGLSpriteDrawer *FindFilter(const NSLRuntimeClass *pClass);
    // From index nPos on; nPos then stands after the filter found.
    KGLSpriteDrawer *FindNextFilter(const NSLRuntimeClass *pClass, uint32_t &nPos);
    KSystem::KReferenceArray<KGLSpriteDrawer> &GetFilters() { return m_filters; }

    void AttachMouseListener(KGLSpriteMouseListener *pListener);
    void DetachMouseListener(KGLSpriteMouseListener *pListener);
    KGLSpriteMouseListener *GetMouseListener() const;
    void AttachKeyListener(KGLSpriteKeyListener *pListener);
    void DetachKeyListener(KGLSpriteKeyListener *pListener);
    KGLSpriteKeyListener *GetKeyListener() const;

    // Timers: stepped every frame until done.
    void AttachTimer(KGLSpriteTimer *pTimer);
    void AddTimer(KGLSpriteTimer *pTimer);
    void RemoveTimer(KGLSpriteTimer *pTimer);
    void RemoveAllTimers();
    KGLSpriteTimer *FindTimer(const NSLRuntimeClass *pClass);
    KSystem::KReferenceArray<KGLSpriteTimer> &GetTimers() { return m_timers; }

    // Action queue --------------------------------------------------------------
    // Each runs under the lock.  The queue owns its actions; the actions work
    // on a copy of the start-state block, the current block when the queue
    // last became non-empty.

    // Appends the action (taking it over) and shows its state at once.
    void AddAction(Action *pAction);
    // The same at the front of the queue.
    void InsertAction(Action *pAction);
    // A new once action of the duration fading to the transparency and,
    // when given, moving to the position (the current z kept) and zooming
    // to the zoom with the tangent factors; queued with AddAction.  The
    // sprite owns it.
    KGLSpriteAction *SetActionLinearTo(uint32_t nDuration, uint32_t nTransparency, const K2DVector *pPosition,
                                       const K2DVector *pZoom, double a0, double a1);
    // Finishes every queued action (the once actions only) on a copy of the
    // start-state block in queue order, deletes them and shows the result.
    void FlushActions();
    void FlushOnceActions();
    // Deletes the queued actions (those of the mode) without applying them.
    void ClearActions();
    void RemoveActionsByMode(uint32_t nMode);
    // The per-frame step of the queue: the current block becomes the
    // start-state block advanced by every queued action.
    void RunActions(uint32_t nElapsed);
    bool HasActions() const { return m_actions.GetLength() != 0; }
    // Whether a queued action runs once.
    bool IsAction();
    void PauseAllActions();
    void RestartAllActions();
    uint32_t GetActionCount() const { return m_actions.GetLength(); }
    Action *GetActionAt(uint32_t index) const { return m_actions.GetAt(index); }
    const Parameter &GetActionParameter() const { return m_paramAction; }

    // Imager ---------------------------------------------------------------------
    // Under the lock: the old imager is deleted and the new one attached.
    void SetImager(Imager *pImager);
    Imager *GetImager() const { return m_pImager.Get(); }
    // Shows the image file through a new animator: 0, or the animator's
    // error code (nothing changed then).
    int LoadImage(const wchar_t *pwszPath);
    // The same over an image object (its rectangle, or all of it).
    int AttachAnimation(KGLImageObject *pImage, const KGLImageRect *pRect = nullptr);
    // Set the animator's playing (loop count, range, start position,
    // duration) or its loop; nothing when the imager is not an animator.
    void BeginAnimation(int32_t nLoop = -1, uint32_t iLoopStart = 0, uint32_t iLoopEnd = 0, uint32_t iAnimeStart = 0,
                        uint32_t msecDuration = 0);
    void SetLoopAnimation(int32_t nLoop = -1, uint32_t iLoopStart = 0, uint32_t iLoopEnd = 0);

    bool GetViewProjection(K3DVector *pScreen, double *pzScale, double *pPixelAspect);
    double GetViewParallax();
    double GetViewFocusRate();
    double GetViewScreenDelta();
    View3D *GetView3D() const { return m_pView.Get(); }

    KSystem::KSharableMutex *GetLock() const { return m_pLock; }
    void SetLock(KSystem::KSharableMutex *pLock) { m_pLock = pLock; }

    // Parses the text as XML and hands every top-level element to
    // ReadXMLTag: 0 when each was consumed, 1 otherwise or on a parse
    // failure.
    int InvokeCommands(const wchar_t *pwszXMLText);

    const KGLSpriteRect &GetDirtyRect() const { return m_rectDirty; }
    int32_t GetDirtyState() const { return m_dirtyState; }

    static NSLObject *CreateObject();

    // Asks the parent to redraw what this sprite covers (wholly when it has
    // no rectangle); nothing while invisible.
    void InvalidateSprite();
    // The image drawn for the view: the second-eye image for view 1 when
    // there is one.
    KGLImageObject *GetImageOfView(int nView) const;

protected:
    // Insertion index of a priority in the child list (bisection, with a
    // linear walk past dead entries).
    uint32_t FindInsertIndex(int32_t nPriority);
    // Inserts the child's entry at its priority's place (owning or not) and
    // makes this sprite its parent; false when memory ran out.
    bool InsertChildEntry(KGLSprite *pChild, bool bOwned);
    // Cuts the child's links to this sprite (parent, hover, focus, capture),
    // with the notifications.
    void ForgetChild(KGLSprite *pChild);
    // The same for every child without notifications.
    void ReleaseChildLinks();
    View3D *GetOrCreateView();
    // The parent's 3D view for a depth-scaled sprite, else null: the view
    // of the geometry queries.
    View3D *PlacementView();
    // Shows the buffer's images (the second one for a stereo buffer).
    void TakeBufferImages();
    // Whether the sprite shows a buffer's image, which holds its children:
    // the buffer of the view being drawn (GetBuffer), else its own buffer
    // once that has images.
    bool ShowsBufferImage();
    // KSystem::g_mutexGlobal, created when it does not exist yet.
    static KSystem::KSharableMutex *GetDefaultLock();
    // Whether pSprite is this sprite or one of its ancestors.
    bool IsSelfOrAncestor(const KGLSprite *pSprite);
    int FindTimerEntry(const KGLSpriteTimer *pTimer) const;
    // Deletes the queued actions whose mode is nMode (every action with
    // bAll); whether any was deleted.
    bool DeleteActions(bool bAll, uint32_t nMode);
    // Finishes the selected actions on a copy of the start-state block,
    // deletes them and shows the result.
    void FlushSelectedActions(bool bOnceOnly);
    void QueueAction(Action *pAction, bool bFront);
    // Copies the block into the current one, keeping the current vertices
    // (the actions do not animate them).
    void TakeAnimatedBlock(const Parameter &param);
    // Clears m_pDrawer, deleting the drawer unless an owning filter entry
    // holds it (which then deletes it alone).
    void ReleaseDrawer();

    Parameter m_param;
    KSystem::KArray<Vertex> m_vertices;
    K2DVector m_ptImageOrigin;
    uint64_t m_flags;
    KGLSpriteRect m_rectClickable;
    uint8_t m_visible;
    int32_t m_priority;
    KSystem::KString m_id;
    KSystem::KObjectPtr<KGLSpriteDrawer> m_pDrawer;
    // Filters derive from the drawer.
    KSystem::KReferenceArray<KGLSpriteDrawer> m_filters;
    KSystem::KReferenceArray<KGLSpriteTimer> m_timers;
    // Owned actions, imager and buffer.
    KSystem::KPointerArray<Action> m_actions;
    Parameter m_paramAction;
    KSystem::KSmartReference<KGLImageObject> m_refImage;
    KSystem::KSmartReference<KGLImageObject> m_refImage2;
    KSystem::KObjectPtr<Imager> m_pImager;
    KSystem::KObjectPtr<Buffer> m_pBuffer;
    int32_t m_dirtyState;
    KGLSpriteRect m_rectDirty;
    volatile int32_t m_drawNesting;
    int32_t m_nBufferFreeze;
    KSystem::KObjectPtr<View3D> m_pView;
    KSystem::KSmartReference<KGLSprite> m_refParent;
    KSystem::KReferenceArray<KGLSprite> m_children;
    KSystem::KReferenceArray<KGLSprite> m_hover;
    KSystem::KSmartReference<KGLSprite> m_refFocus;
    KSystem::KSmartReference<KGLSprite> m_refCapture;
    KSystem::KSmartReference<KGLSpriteMouseListener> m_refMouseListener;
    KSystem::KSmartReference<KGLSpriteKeyListener> m_refKeyListener;
    KSystem::KSharableMutex *m_pLock;

private:
    // The walk of PaintChildren: the children from the last index to the
    // first, depth groups of depth-scaled children of one priority by
    // falling z.
    template <class F> void WalkPaintOrder(F paintOne);
    // The filters of a buffered redraw and the image they leave (DrawBuffer).
    void ApplyBufferFilters(Buffer *pBuffer, int nView);
    // Loading helpers of the sprite body (kglx_sprite_save.cpp).
    // Reads a counted list of records, keeping those of the class Accept.
    template <class Accept, class T>
    int ReadRecordList(KSystem::KFileInterface *pStream, KSystem::KReferenceArray<T> &list);
    int ReadActions(KSystem::KFileInterface *pStream);
    int ReadDrawer(KSystem::KFileInterface *pStream);
};

} // namespace KovaraGL
