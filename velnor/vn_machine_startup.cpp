// Start-up of a Velnor machine: the built-in classes in their fixed order,
// the library groups, the standard exception classes, the help texts, the
// natives registered by the process, a child machine made from a parent, and
// the two table writers (native binding by name, declarations as UTF-8).
#include "velnor/vn_internal.h"
#include "velnor/vn_virtual_machine.h"

#include "common/kovara/ksys_trace.h"
#include <cwchar>
#include "common/kovara/ksys_file_interface.h"
#include "velnor/system/vn_array.h"
#include "velnor/system/vn_checksum_classes.h"
#include "velnor/system/vn_cipher_stream_classes.h"
#include "velnor/system/vn_date.h"
#include "velnor/system/vn_dialog_class.h"
#include "velnor/system/vn_file.h"
#include "velnor/system/vn_http_input_stream.h"
#include "velnor/system/vn_input_stream_class.h"
#include "velnor/system/vn_orv_file_archiver.h"
#include "velnor/system/vn_output_stream_class.h"
#include "velnor/system/vn_random_access_file.h"
#include "velnor/system/vn_randomizer.h"
#include "velnor/system/vn_number.h"
#include "velnor/system/vn_string.h"
#include "velnor/system/vn_string_parser.h"
#include "velnor/system/vn_structured_pointer_class.h"
#include "velnor/system/vn_thread.h"
#include "velnor/system/vn_usage_matcher.h"
#include "velnor/system/vn_window_class.h"
#include "velnor/vn_console_class.h"
#include "velnor/vn_context.h"
#include "velnor/vn_exception.h"
#include "velnor/vn_function_classes.h"
#include "velnor/vn_native_object_class.h"
#include "velnor/vn_math_class.h"
#include "velnor/vn_object_classes.h"
#include "velnor/vn_system_class.h"
#include "win32/kovara/ksys_critical_section.h"

namespace Velnor {

namespace {

// The library groups ----------------------------------------------------------------------

bool WithTools(uint32_t nFlags)
{
    return (nFlags & VNVirtualMachine::groupTools) != 0;
}

bool WithSystem(uint32_t nFlags)
{
    return (nFlags & VNVirtualMachine::groupSystem) != 0;
}

bool WithSecurity(uint32_t nFlags)
{
    return (nFlags & VNVirtualMachine::groupSecurity) != 0;
}

// RenderDevice is defined with the tools or with graphics and 3D.
bool WithRenderDevice(uint32_t nFlags)
{
    const uint32_t nGraphics3D = VNVirtualMachine::groupGraphics | VNVirtualMachine::group3D;
    return (nFlags & nGraphics3D) == nGraphics3D || (nFlags & VNVirtualMachine::groupTools) != 0;
}

bool WithGraphics(uint32_t nFlags)
{
    return (nFlags & VNVirtualMachine::groupGraphics) != 0;
}

bool WithMedia(uint32_t nFlags)
{
    return (nFlags & VNVirtualMachine::groupMedia) != 0;
}

bool WithSprites(uint32_t nFlags)
{
    const uint32_t nSprites = VNVirtualMachine::groupGraphics | VNVirtualMachine::groupSprites;
    return (nFlags & nSprites) == nSprites;
}

bool With3DGraphics(uint32_t nFlags)
{
    const uint32_t nGraphics3D = VNVirtualMachine::groupGraphics | VNVirtualMachine::group3D;
    return (nFlags & nGraphics3D) == nGraphics3D;
}

bool WithScenes(uint32_t nFlags)
{
    return (nFlags & VNVirtualMachine::groupScenes) != 0;
}

VNClass *MakeSystem(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNSystemClass(pMetaclass);
}

VNClass *MakeConsole(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNConsoleClass(pMetaclass);
}

VNClass *MakeMath(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNMathClass(pMetaclass);
}

VNClass *MakeDate(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNDateClass(pMetaclass);
}

VNClass *MakeFile(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNFileClass(pMetaclass);
}

VNClass *MakeInputStream(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNInputStreamClass(pMetaclass);
}

VNClass *MakeOutputStream(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNOutputStreamClass(pMetaclass);
}

VNClass *MakeRandomAccessFile(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNRandomAccessFileClass(pMetaclass);
}

VNClass *MakeSmartBufferFile(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNSmartBufferFileClass(pMetaclass);
}

VNClass *MakeCRC32Context(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNCRC32ContextClass(pMetaclass);
}

VNClass *MakeMD5DigestContext(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNMD5DigestContextClass(pMetaclass);
}

VNClass *MakeRandomizer(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNRandomizerClass(pMetaclass);
}

VNClass *MakeEncrypt32OutputStream(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNEncrypt32OutputStreamClass(pMetaclass);
}

VNClass *MakeDecrypt32InputStream(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNDecrypt32InputStreamClass(pMetaclass);
}

VNClass *MakeEncryptRSA96OutputStream(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNEncryptRSA96OutputStreamClass(pMetaclass);
}

VNClass *MakeDecryptRSA96InputStream(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNDecryptRSA96InputStreamClass(pMetaclass);
}

VNClass *MakeOrvFileArchiver(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNOrvFileArchiverClass(pMetaclass);
}

VNClass *MakeHttpInputStream(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNHttpInputStreamClass(pMetaclass);
}

VNClass *MakeStringParser(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNStringParserClass(pMetaclass);
}

VNClass *MakeUsageMatcher(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNUsageMatcherClass(pMetaclass);
}

VNClass *MakeWindow(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNWindowClass(pMetaclass);
}

VNClass *MakeDialog(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNDialogClass(pMetaclass);
}

VNClass *MakeRunnable(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNRunnableClass(pMetaclass);
}

VNClass *MakeThread(VNVirtualMachine *, VNClass *pMetaclass)
{
    return new VNThreadClass(pMetaclass);
}

// The groups in their creation order.  A row stands only for a class that
// is built; the marks stay where the full set of groups puts them.
const VNVirtualMachine::LibraryRow s_aLibraryRows[] = {
    {VNVirtualMachine::rowClass, &WithTools, &MakeStringParser},
    {VNVirtualMachine::rowClass, &WithTools, &MakeUsageMatcher},
    {VNVirtualMachine::rowClass, &WithTools, &MakeWindow},
    {VNVirtualMachine::rowMakeRenderDevice, nullptr, nullptr},
    {VNVirtualMachine::rowMapRenderDevice, &WithTools, nullptr},
    {VNVirtualMachine::rowClass, &WithSystem, &MakeSystem},
    {VNVirtualMachine::rowClass, &WithSystem, &MakeConsole},
    {VNVirtualMachine::rowClass, &WithSystem, &MakeMath},
    {VNVirtualMachine::rowClass, &WithSystem, &MakeDate},
    {VNVirtualMachine::rowClass, &WithSystem, &MakeFile},
    {VNVirtualMachine::rowClass, &WithSystem, &MakeInputStream},
    {VNVirtualMachine::rowClass, &WithSystem, &MakeOutputStream},
    {VNVirtualMachine::rowClass, &WithSystem, &MakeRandomAccessFile},
    {VNVirtualMachine::rowClass, &WithSystem, &MakeRunnable},
    {VNVirtualMachine::rowClass, &WithSystem, &MakeThread},
    {VNVirtualMachine::rowClass, &WithSecurity, &MakeCRC32Context},
    {VNVirtualMachine::rowClass, &WithSecurity, &MakeMD5DigestContext},
    {VNVirtualMachine::rowClass, &WithSecurity, &MakeRandomizer},
    {VNVirtualMachine::rowDefineMark, nullptr, nullptr},
    {VNVirtualMachine::rowClass, &WithTools, &MakeSmartBufferFile},
    {VNVirtualMachine::rowClass, &WithTools, &MakeOrvFileArchiver},
    {VNVirtualMachine::rowClass, &WithTools, &MakeHttpInputStream},
    {VNVirtualMachine::rowClass, &WithTools, &MakeDialog},
    {VNVirtualMachine::rowClass, &WithSecurity, &MakeEncrypt32OutputStream},
    {VNVirtualMachine::rowClass, &WithSecurity, &MakeDecrypt32InputStream},
    {VNVirtualMachine::rowClass, &WithSecurity, &MakeEncryptRSA96OutputStream},
    {VNVirtualMachine::rowClass, &WithSecurity, &MakeDecryptRSA96InputStream},
    {VNVirtualMachine::rowClass, &WithGraphics, nullptr, L"Point"},
    {VNVirtualMachine::rowClass, &WithGraphics, nullptr, L"Size"},
    {VNVirtualMachine::rowClass, &WithGraphics, nullptr, L"Rect"},
    {VNVirtualMachine::rowClass, &WithGraphics, nullptr, L"RGBColor"},
    {VNVirtualMachine::rowClass, &WithGraphics, nullptr, L"Vector2D"},
    {VNVirtualMachine::rowClass, &WithGraphics, nullptr, L"Affine"},
    {VNVirtualMachine::rowClass, &WithGraphics, nullptr, L"Vector3D"},
    {VNVirtualMachine::rowClass, &WithGraphics, nullptr, L"Color3D"},
    {VNVirtualMachine::rowClass, &WithGraphics, nullptr, L"FontStyle"},
    {VNVirtualMachine::rowClass, &WithGraphics, nullptr, L"LetteringContext"},
    {VNVirtualMachine::rowClass, &WithGraphics, nullptr, L"LetteringDecoration"},
    {VNVirtualMachine::rowClass, &WithGraphics, nullptr, L"Image"},
    {VNVirtualMachine::rowClass, &WithGraphics, nullptr, L"PaintContext"},
    {VNVirtualMachine::rowClass, &WithSprites, nullptr, L"Sprite"},
    {VNVirtualMachine::rowClass, &WithSprites, nullptr, L"SpriteTimer"},
    {VNVirtualMachine::rowClass, &WithSprites, nullptr, L"SpriteMouseListener"},
    {VNVirtualMachine::rowClass, &WithSprites, nullptr, L"SpriteKeyListener"},
    {VNVirtualMachine::rowClass, &WithSprites, nullptr, L"SpriteAction"},
    {VNVirtualMachine::rowClass, &WithMedia, nullptr, L"SoundPlayer"},
    {VNVirtualMachine::rowClass, &WithMedia, nullptr, L"AudioPlayer"},
    {VNVirtualMachine::rowClass, &WithMedia, nullptr, L"MediaOptionalInfo"},
    {VNVirtualMachine::rowClass, &WithMedia, nullptr, L"AudioInputStream"},
    {VNVirtualMachine::rowClass, &WithMedia, nullptr, L"AudioOutputStream"},
    {VNVirtualMachine::rowClass, &WithMedia, nullptr, L"VideoInputStream"},
    {VNVirtualMachine::rowClass, &WithMedia, nullptr, L"VideoOutputStream"},
    {VNVirtualMachine::rowDefineMark, nullptr, nullptr},
    {VNVirtualMachine::rowClass, &With3DGraphics, nullptr, L"Vector3D4"},
    {VNVirtualMachine::rowClass, &With3DGraphics, nullptr, L"Quaternion"},
    {VNVirtualMachine::rowClass, &With3DGraphics, nullptr, L"Matrix3D"},
    {VNVirtualMachine::rowClass, &With3DGraphics, nullptr, L"Matrix4D"},
    {VNVirtualMachine::rowClass, &With3DGraphics, nullptr, L"TextureLibrary"},
    {VNVirtualMachine::rowClass, &With3DGraphics, nullptr, L"SurfaceAttribute"},
    {VNVirtualMachine::rowClass, &With3DGraphics, nullptr, L"Material"},
    {VNVirtualMachine::rowClass, &With3DGraphics, nullptr, L"MaterialLibrary"},
    {VNVirtualMachine::rowClass, &With3DGraphics, nullptr, L"ModelPose"},
    {VNVirtualMachine::rowClass, &With3DGraphics, nullptr, L"ModelPoseLibrary"},
    {VNVirtualMachine::rowClass, &With3DGraphics, nullptr, L"CustomShader"},
    {VNVirtualMachine::rowClass, &With3DGraphics, nullptr, L"RenderBuffer"},
    {VNVirtualMachine::rowClass, &With3DGraphics, nullptr, L"RenderContext"},
    {VNVirtualMachine::rowClass, &With3DGraphics, nullptr, L"VertexVariantBuffer"},
    {VNVirtualMachine::rowClass, &With3DGraphics, nullptr, L"VertexBuffer"},
    {VNVirtualMachine::rowClass, &With3DGraphics, nullptr, L"ModelBuffer"},
    {VNVirtualMachine::rowClass, &With3DGraphics, nullptr, L"RenderableSprite"},
    {VNVirtualMachine::rowPendRenderDevice, &WithRenderDevice, nullptr},
    {VNVirtualMachine::rowClass, &WithSprites, nullptr, L"ImageComposition"},
    {VNVirtualMachine::rowClass, &WithSprites, nullptr, L"WindowSprite"},
    {VNVirtualMachine::rowClass, &WithSprites, nullptr, L"RectangleSprite"},
    {VNVirtualMachine::rowClass, &WithSprites, nullptr, L"TextSprite"},
    {VNVirtualMachine::rowClass, &WithSprites, nullptr, L"ButtonSprite"},
    {VNVirtualMachine::rowClass, &WithSprites, nullptr, L"VirtualInput"},
    {VNVirtualMachine::rowDefineMark, nullptr, nullptr},
    {VNVirtualMachine::rowClass, &WithSprites, nullptr, L"SkinManager"},
    {VNVirtualMachine::rowClass, &WithSprites, nullptr, L"BasicFormParser"},
    {VNVirtualMachine::rowClass, &WithSprites, nullptr, L"MessageSprite"},
    {VNVirtualMachine::rowClass, &WithSprites, nullptr, L"MovieSprite"},
    {VNVirtualMachine::rowDefineMark, nullptr, nullptr},
    {VNVirtualMachine::rowClass, &WithScenes, nullptr, L"Scene"},
    {VNVirtualMachine::rowClass, &WithScenes, nullptr, L"SceneManager"},
    {VNVirtualMachine::rowClass, &WithScenes, nullptr, L"SceneComposer"},
    {VNVirtualMachine::rowClass, &WithScenes, nullptr, L"SceneParameter"},
    {VNVirtualMachine::rowClass, &WithScenes, nullptr, L"SceneProperty"},
    {VNVirtualMachine::rowClass, &WithScenes, nullptr, L"SceneController"},
    {VNVirtualMachine::rowClass, &WithScenes, nullptr, L"SceneItem"},
    {VNVirtualMachine::rowClass, &WithScenes, nullptr, L"SceneComposition"},
    {VNVirtualMachine::rowDefineMark, nullptr, nullptr},
    {VNVirtualMachine::rowEnd, nullptr, nullptr},
};

const VNVirtualMachine::LibraryRow *g_pLibraryRows = s_aLibraryRows;
VNVirtualMachine::ClassMaker g_pfnRenderDeviceMaker = nullptr;
const VNClassLibraryHook *g_pClassLibraryHook = nullptr;
VNNativeFunctionEntry *g_pNativeEntries = nullptr;

// The help texts of the classes, in the table's order; rows of classes the
// machine does not hold are skipped.
const struct
{
    const wchar_t *m_pwszClass;
    const wchar_t *m_pwszText;
} s_aHelpTexts[] = {
    {L"Object", L"　すべてのクラスの基底クラスです。"},
    {L"Integer", L"　Integer クラスは64ビット整数オブジェクトを実装します。"},
    {L"Number", L"　Number クラスは倍精度浮動小数点数オブジェクトを実装します。"},
    {L"String", L"　String クラスは文字列オブジェクトを実装します。"},
    {L"Array", L"　Array クラスは配列オブジェクトを実装します。"},
    {L"HashMap", L"　HashMap クラスは文字列をキーとする連想配列を実装します。"},
    {L"ArrayBuffer", L"　ArrayBuffer クラスは型付きメモリのバッファを実装します。"},
    {L"Uint8Pointer", L"　Uint8Pointer クラスは符号なし8ビット整数の型付きポインタを実装します。"},
    {L"Structure", L"　Structure はすべての構造体の基底クラスです。"},
    {L"Exception", L"　Exception はすべての例外の基底クラスです。"},
    {L"Runnable", L"　Runnable はスレッドで実行する処理のインターフェースです。"},
    {L"Thread", L"　Thread はスレッドを提供します。"},
    {L"System", L"　System はシステムの機能を提供します。"},
    {L"Console", L"　Console はコンソールの入出力を提供します。"},
    {L"Math", L"　Math は数学関数を提供します。"},
    {L"NativeObject", L"　NativeObject はエンジンのオブジェクトを保持するクラスの基底クラスです。"},
    {L"UsageMatcher", L"　UsageMatcher はワイルドカードを含む使用法パターンとテキストを照合します。\n"
                      L"\n"
                      L"UsageMatcher m = new UsageMatcher (\"(%t) is (%t)\");\n"
                      L"String[] a = new String[2];\n"
                      L"if (m.parse (\"apple is red\", a) == null)\n"
                      L"    Console.println (a[0] + \" \" + a[1]);    // apple red\n"},
    {L"Point", L"　Point は整数の座標 x, y を保持する構造体です。"},
    {L"Size", L"　Size は整数の幅と高さを保持する構造体です。"},
    {L"Rect", L"　Rect は整数の位置と大きさで矩形を表す構造体です。"},
    {L"RGBColor", L"　RGBColor は青、緑、赤、アルファの4バイトで色を表す構造体です。パレットの要素に対応します。"},
    {L"Vector2D", L"　Vector2D は単精度の2次元ベクトルを表す構造体です。"},
    {L"Affine", L"　Affine は2次元のアフィン変換を6つの単精度数で保持する構造体です。KGLAffine に対応します。"},
    {L"Vector3D", L"　Vector3D は単精度の3次元ベクトルを表す構造体です。"},
    {L"Color3D", L"　Color3D は色の乗算値と加算値を保持する色変換の構造体です。KGLColorMulAdd に対応します。"},
    {L"Vector3D4", L"　Vector3D4 は単精度の4要素ベクトルを表す構造体です。"},
    {L"Quaternion", L"　Quaternion は回転を表す単精度の四元数の構造体です。K3DFloatQuaternion に対応します。"},
    {L"Matrix3D", L"　Matrix3D は単精度の3×3の回転・拡大行列の構造体です。K3DPackedFloatMatrix に対応します。"},
    {L"Matrix4D", L"　Matrix4D は平行移動を含む単精度の4×4行列の構造体です。K4DFloatMatrix に対応します。"},
    {L"FontStyle", L"　FontStyle はフォント情報を保持します。KGLFontStyle に対応します。"},
    {L"LetteringContext", L"　LetteringContext は文字組みの情報を保持します。KGLLetteringContext に対応します。"},
    {L"LetteringDecoration",
     L"　LetteringDecoration は文字の装飾情報を保持します。KGLLetterer::Decoration に対応します。"},
    {L"Image", L"　Image は画像オブジェクトを保持するクラスです。"},
    {L"PaintContext",
     L"　PaintContext は描画オブジェクトを保持するクラスです。PaintContext.PaintParam は KGLPaintParam "
     L"に対応します。"},
    {L"SoundPlayer", L"　SoundPlayer はサウンド出力を提供します。KGLSoundPlayer のコンテナです。SoundPlayer.Format は "
                     L"KGLSoundFormat に、SoundPlayer.Listener は KGLSoundPlayerListener に対応します。"},
    {L"AudioPlayer", L"　AudioPlayer は音声ファイルの再生を提供します。KGLAudioPlayer のコンテナです。"},
    {L"MediaOptionalInfo", L"　MediaOptionalInfo はメディアファイルの付加情報を保持します。"},
    {L"AudioInputStream",
     L"　AudioInputStream は音声ファイルのデコーダーインターフェースを提供します。KGLAudioInputStream "
     L"のコンテナです。"},
    {L"AudioOutputStream", L"　AudioOutputStream は音声のエンコーダーインターフェースを提供します。"
                           L"KGLAudioOutputStream のコンテナです。"},
    {L"VideoInputStream",
     L"　VideoInputStream は動画ファイルのデコーダーインターフェースを提供します。KGLVideoInputStream "
     L"のコンテナです。"},
    {L"VideoOutputStream", L"　VideoOutputStream は動画のエンコーダーインターフェースを提供します。"
                           L"KGLVideoOutputStream のコンテナです。"},
    {L"SpriteKeyListener", L"　SpriteKeyListener はスプライトのキー入力を受け取るリスナーです。"},
    {L"SpriteMouseListener", L"　SpriteMouseListener はスプライトのマウス入力を受け取るリスナーです。"},
    {L"SpriteTimer", L"　SpriteTimer はスプライトのフレームごとに呼び出されるタイマーです。"},
    {L"RenderContext", L"　RenderContext は3D描画のレンダリングコンテキストです。"},
    {L"VertexVariantBuffer",
     L"　VertexVariantBuffer は頂点バッファの変形情報（ボーン行列、モーフィング）を保持します。"},
    {L"VertexBuffer", L"　VertexBuffer はメッシュを保持する頂点バッファです。"},
    {L"ModelBuffer",
     L"　ModelBuffer は3Dモデルを読み込み、保存する頂点バッファです。テクスチャ、材質、ポーズのライブラリを"
     L"持ちます。K3DModelBuffer のコンテナです。"},
    {L"RenderDevice", L"　RenderDevice は3D描画のレンダリングデバイスです。"},
    {L"SurfaceAttribute", L"　SurfaceAttribute は面の材質属性の構造体です。K3DSurfaceAttribute に対応します。"},
    {L"Material", L"　Material は3D描画の材質を保持するクラスです。"},
    {L"TextureLibrary", L"　TextureLibrary はテクスチャ画像を名前で保持するライブラリです。"},
    {L"MaterialLibrary", L"　MaterialLibrary は材質を名前で保持するライブラリです。"},
    {L"CustomShader", L"　CustomShader はカスタムシェーダーを保持するクラスです。"},
    {L"RenderBuffer", L"　RenderBuffer は3Dプリミティブを受け取るレンダリングバッファです。"},
    {L"ImageComposition",
     L"　ImageComposition はレイヤー構成の画像を保持するクラスです。PSD ファイルを読み書きできます。"
     L"KGLImageComposition のコンテナです。"},
    {L"WindowSprite",
     L"　WindowSprite は Sprite にウィンドウ表示のインターフェースを提供します。KGLWindowSprite のコンテナです。"},
    {L"VirtualInput",
     L"　VirtualInput はウィンドウへの入力を仮想化するインターフェースです。KGLVirtualInput のコンテナです。"},
    {L"RectangleSprite", L"　RectangleSprite は矩形を表示します。KGLSpriteRectangle のコンテナです。"},
    {L"TextSprite", L"　TextSprite はテキストを表示します。KGLSpriteText のコンテナです。"},
    {L"ButtonSprite",
     L"　ButtonSprite はボタンのユーザーインターフェースを提供します。KGLSpriteButton のコンテナです。"},
    {L"MessageSprite", L"　MessageSprite はテキストを少しずつ表示します。KGLSpriteMessage のコンテナです。"},
    {L"MovieSprite", L"　MovieSprite は動画を再生して表示します。KGLSpriteMovie のコンテナです。"},
    {L"RenderableSprite",
     L"　RenderableSprite は描画関数をスクリプトでオーバーライドできる Sprite です。コンストラクタはオーバーライド"
     L"可能なスプライトの本体を生成するので、派生クラスで独自のコンストラクタを記述する場合は super() の呼び出し"
     L"を忘れないでください。"},
    {nullptr, nullptr},
};

} // namespace

const VNVirtualMachine::LibraryRow *VNVirtualMachine::SetLibraryTable(const LibraryRow *pRows)
{
    const LibraryRow *pOld = g_pLibraryRows;
    g_pLibraryRows = pRows != nullptr ? pRows : s_aLibraryRows;
    return pOld;
}

VNVirtualMachine::ClassMaker VNVirtualMachine::SetRenderDeviceMaker(ClassMaker pfnMake)
{
    ClassMaker pfnOld = g_pfnRenderDeviceMaker;
    g_pfnRenderDeviceMaker = pfnMake;
    return pfnOld;
}

const VNClassLibraryHook *VNVirtualMachine::SetClassLibraryHook(const VNClassLibraryHook *pHook)
{
    const VNClassLibraryHook *pOld = g_pClassLibraryHook;
    g_pClassLibraryHook = pHook;
    return pOld;
}

const VNClassLibraryHook *VNVirtualMachine::GetClassLibraryHook()
{
    return g_pClassLibraryHook;
}

VNVirtualMachine::ClassMaker VNVirtualMachine::FindClassLibraryMaker(const wchar_t *pwszName)
{
    // Each table ends in the one it replaced; the walk is bounded so that a
    // table installed twice (its end then naming itself) cannot loop.
    const VNClassLibraryHook *pTable = g_pClassLibraryHook;
    for (int nTables = 0; pTable != nullptr && pwszName != nullptr && nTables < 64; nTables++)
    {
        const VNClassLibraryHook *pRow = pTable;
        for (; pRow->m_pwszName != nullptr; pRow++)
        {
            if (wcscmp(pRow->m_pwszName, pwszName) == 0)
                return pRow->m_pfnMake;
        }
        pTable = pRow->m_ppNext != nullptr ? *pRow->m_ppNext : nullptr;
    }
    return nullptr;
}

// Built-in classes -------------------------------------------------------------------------

void VNVirtualMachine::InitializeBuiltinClasses(uint32_t nFlags)
{
    m_bChild = 0;
    VNClass *pMeta = new VNClassClass();
    VNClass *apMade[builtinClassCount] = {};
    apMade[VNContext::classClass] = pMeta;
    apMade[VNContext::classVar] = new VNAbstractPointerClass(pMeta);
    apMade[VNContext::classBoolean] = new VNBooleanClass(pMeta, L"boolean");
    apMade[VNContext::classInteger] = new VNIntegerClass(pMeta, L"Integer", VNInteger::kindInt64);
    apMade[VNContext::classNumber] = new VNNumberClass(pMeta, L"Number");
    apMade[VNContext::classString] = new VNStringClass(pMeta);
    apMade[VNContext::classArray] = new VNArrayClass(pMeta);
    apMade[VNContext::classArrayBuffer] = new VNArrayBufferClass(pMeta);
    apMade[VNContext::classException] = new VNExceptionClass(pMeta, L"Exception");
    apMade[VNContext::classObject] = new VNGenricObjectClass(pMeta);
    apMade[builtinNativeObject] = new RNativeObjectClass(pMeta);
    apMade[BuiltinIndexOf(VNContext::classHashMap)] = new VNDynamicObjectClass(pMeta, L"HashMap");
    apMade[BuiltinIndexOf(VNContext::classStructure)] = new VNStructureClass(pMeta);
    static const struct
    {
        int m_nIndex;
        const wchar_t *m_pwszName;
        int32_t m_nKind;
    } s_aNumbers[] = {{VNContext::classByte, L"byte", VNInteger::kindInt8},
                      {VNContext::classShort, L"short", VNInteger::kindInt16},
                      {VNContext::classChar, L"char", VNInteger::kindUint16},
                      {VNContext::classInt, L"int", VNInteger::kindInt32},
                      {VNContext::classLong, L"long", VNInteger::kindInt64}};
    for (const auto &number : s_aNumbers)
        apMade[BuiltinIndexOf(number.m_nIndex)] = new VNIntegerClass(pMeta, number.m_pwszName, number.m_nKind);
    apMade[BuiltinIndexOf(VNContext::classFloat)] = new VNNumberClass(pMeta, L"float");
    apMade[BuiltinIndexOf(VNContext::classDouble)] = new VNNumberClass(pMeta, L"double");
    static const wchar_t *const s_apPointers[] = {L"Uint8Pointer", L"Int8Pointer",    L"Uint16Pointer",
                                                  L"Int16Pointer", L"Uint32Pointer",  L"Int32Pointer",
                                                  L"Int64Pointer", L"Float32Pointer", L"Float64Pointer"};
    for (int i = 0; i < 9; i++)
        apMade[BuiltinIndexOf(VNContext::classUint8Pointer + i)] =
            new VNTypedArrayPointerClass(pMeta, s_apPointers[i], i);
    for (int i = 0; i < builtinClassCount; i++)
        m_apBuiltin[i] = apMade[i];
    m_apBuiltin[BuiltinIndexOf(VNContext::classPrimitiveBoolean)] = apMade[VNContext::classBoolean];

    // The map takes the creation counts, in the order of the table.
    for (int i = 0; i < builtinClassCount; i++)
    {
        if (apMade[i] != nullptr)
            RegisterClass(apMade[i], true);
    }
    m_apBuiltin[VNContext::classFunction] = new VNFunctionClass(pMeta, L"Function", nullptr);
    RegisterClass(m_apBuiltin[VNContext::classFunction], true);

    DeleteContexts();
    m_pPrimaryContext = new VNContext(this);
    m_pParseContext = new VNContext(this);
    if (m_pParseContext != nullptr)
        m_pParseContext->PushFrame(nullptr, new VNNamespace(), 0, false, nullptr);

    DefineCoreClasses();
    MakeLibraryClasses(nFlags);
    static const wchar_t *const s_apExceptions[] = {L"ArrayIndexOutOfBoundsException",
                                                    L"IndexOutOfBoundsException",
                                                    L"NullPointerException",
                                                    L"FileNotFoundException",
                                                    L"IOException",
                                                    L"IllegalArgumentException",
                                                    L"IllegalMonitorStateException"};
    for (const wchar_t *pwszName : s_apExceptions)
        DefineExceptionClass(pwszName);
    AttachHelpTexts();
    ImportNativeFunctions();
    InitializeThreads();
}

void VNVirtualMachine::DefineCoreClasses()
{
    VNContext *pContext = m_pPrimaryContext;
    VNClass *pObject = m_apBuiltin[VNContext::classObject];
    VNClass *pClass = m_apBuiltin[VNContext::classClass];
    VNClass *pFunction = m_apBuiltin[VNContext::classFunction];
    VNClass *pUint8Pointer = m_apBuiltin[BuiltinIndexOf(VNContext::classUint8Pointer)];
    pObject->Define(pContext);
    pObject->FinishLayout(pContext);
    pClass->SetBaseClass(pContext, pObject);
    pClass->Define(pContext);
    pClass->FinishLayout(pContext);
    pUint8Pointer->Define(pContext);
    // The map's classes in name order; classes that definitions make on the
    // way (String[]) are defined by their makers.
    KSystem::KArray<VNClass *> arrayClasses;
    {
        GlobalLock lock;
        for (uint32_t i = 0; i < m_classes.GetCount(); i++)
        {
            VNObject *pValue = m_classes.GetAt(i)->m_pValue;
            if (pValue != nullptr && pValue->GetTypeId() == typeClass)
                arrayClasses.Add(static_cast<VNClass *>(pValue));
        }
    }
    for (uint32_t i = 0; i < arrayClasses.GetLength(); i++)
    {
        VNClass *pNext = arrayClasses[i];
        if (pNext == pClass || pNext == pObject || pNext == pFunction || pNext == pUint8Pointer || pNext->IsDefined())
            continue;
        pNext->Define(pContext);
        pNext->FinishLayout(pContext);
    }
    pFunction->Define(pContext);
    pFunction->FinishLayout(pContext);
}

void VNVirtualMachine::MakeLibraryClasses(uint32_t nFlags)
{
    VNClass *pMeta = m_apBuiltin[VNContext::classClass];
    for (const LibraryRow *pRow = g_pLibraryRows; pRow->m_nKind != rowEnd; pRow++)
    {
        if (pRow->m_pfnCondition != nullptr && !pRow->m_pfnCondition(nFlags))
            continue;
        switch (pRow->m_nKind)
        {
        case rowClass: {
            ClassMaker pfnMake = pRow->m_pfnMake != nullptr ? pRow->m_pfnMake : FindClassLibraryMaker(pRow->m_pwszName);
            VNClass *pClass = pfnMake != nullptr ? pfnMake(this, pMeta) : nullptr;
            if (pClass != nullptr)
                RegisterClass(pClass);
            break;
        }
        case rowDefineMark:
            DefinePendingClasses();
            break;
        case rowMakeRenderDevice:
            if (m_pRenderDevice == nullptr && g_pfnRenderDeviceMaker != nullptr)
            {
                m_pRenderDevice = g_pfnRenderDeviceMaker(this, pMeta);
                m_bRenderDeviceMapped = 0;
            }
            break;
        case rowMapRenderDevice:
            if (m_pRenderDevice != nullptr && m_bRenderDeviceMapped == 0)
            {
                // The map takes the creation count; the pointer stays for
                // the pending row.
                m_bRenderDeviceMapped = 1;
                RegisterClass(m_pRenderDevice, true);
            }
            break;
        case rowPendRenderDevice:
            if (m_pRenderDevice != nullptr)
                AddPendingClass(m_pRenderDevice);
            break;
        default:
            break;
        }
    }
}

void VNVirtualMachine::AttachHelpTexts()
{
    for (const auto &row : s_aHelpTexts)
    {
        if (row.m_pwszClass == nullptr)
            break;
        VNClass *pClass = FindClass(row.m_pwszClass);
        if (pClass == nullptr)
            continue;
        pClass->m_strAnnotation = pClass->AddDocText(row.m_pwszText);
    }
}

void VNVirtualMachine::InitializeFrom(VNVirtualMachine *pParent)
{
    if (pParent == nullptr)
        return;
    m_bChild = 1;
    for (int i = 0; i < builtinClassCount; i++)
        m_apBuiltin[i] = pParent->m_apBuiltin[i];
    {
        GlobalLock lock;
        for (uint32_t i = 0; i < pParent->m_classes.GetCount(); i++)
        {
            VNMemberEntry *pEntry = pParent->m_classes.GetAt(i);
            if (pEntry->m_pValue == nullptr)
                continue;
            VNObject *pValue = pEntry->m_pValue->AddRef();
            VNObject *pOld = nullptr;
            int nIndex = m_classes.Find(pEntry->m_strName.GetBuffer());
            if (nIndex >= 0)
            {
                pOld = m_classes.GetAt((uint32_t)nIndex)->m_pValue;
                m_classes.GetAt((uint32_t)nIndex)->m_pValue = pValue;
            }
            else if (m_classes.InsertAt((uint32_t)(-nIndex - 1), pEntry->m_strName.GetBuffer(), pValue) == nullptr)
                pOld = pValue;
            // Values of the parent's map do not die here: the parent holds
            // them too.
            VNObject::Release(pOld);
        }
    }
    DeleteContexts();
    m_pPrimaryContext = new VNContext(this);
    m_pParseContext = new VNContext(this);
    InitializeThreads();
    // The parent's table in its order: this machine's is empty, so the
    // entries keep their positions.
    GlobalLock lock;
    for (uint32_t i = 0; i < pParent->m_arrayNatives.GetLength(); i++)
    {
        const NativeEntry *pSource = pParent->m_arrayNatives[i];
        AddNativeFunction(pSource->m_strName.GetBuffer(), pSource->m_function);
    }
}

// Natives by registration record ---------------------------------------------------------------

VNNativeFunctionEntry *VNVirtualMachine::RegisterNativeFunctionEntry(VNNativeFunctionEntry *pEntry)
{
    VNNativeFunctionEntry *pOld = g_pNativeEntries;
    if (pEntry != nullptr)
    {
        pEntry->m_pNext = pOld;
        g_pNativeEntries = pEntry;
    }
    return pOld;
}

VNNativeFunctionEntry *VNVirtualMachine::GetNativeFunctionEntries()
{
    return g_pNativeEntries;
}

void VNVirtualMachine::ImportNativeFunctions()
{
    for (VNNativeFunctionEntry *pEntry = g_pNativeEntries; pEntry != nullptr; pEntry = pEntry->m_pNext)
    {
        if (pEntry->m_pwszName == nullptr)
            continue;
        KSystem::KString strSource(pEntry->m_pwszName);
        const wchar_t *p = strSource.GetTerminatedText();
        uint32_t nLength = strSource.GetLength();
        KSystem::KString strName;
        bool bDotted = false;
        for (uint32_t i = 0; i < nLength; i++)
            bDotted = bDotted || p[i] == L'.';
        if (bDotted)
            strName = strSource;
        else if (nLength != 0 && p[0] == L'_')
        {
            // "_File__read_all": "__" separates, a single '_' stays.
            for (uint32_t i = 1; i < nLength; i++)
            {
                if (p[i] == L'_' && i + 1 < nLength && p[i + 1] == L'_')
                {
                    strName.AppendChar(L'.');
                    i++;
                }
                else
                    strName.AppendChar(p[i]);
            }
        }
        else
        {
            for (uint32_t i = 0; i < nLength; i++)
                strName.AppendChar(p[i] == L'_' ? L'.' : p[i]);
        }
        NativeFunction function = {pEntry->m_pfnFunction, 0};
        AddNativeFunction(strName.GetTerminatedText(), function);
    }
}

namespace {

bool IsNameUnit(wchar_t c)
{
    return c == L'_' || c == L'$' || (c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') ||
           c >= 0x80;
}

void ReleaseScope(VNContext *pContext, VNObject *pScope, VNObject *pMachine)
{
    if (pScope == nullptr || pScope == pMachine)
        return;
    if (pContext != nullptr)
        pContext->ReleaseObject(pScope);
    else
        VNObject::Release(pScope);
}

} // namespace

int VNVirtualMachine::BindNativeFunction(VNContext *pContext, const wchar_t *pwszName, VNNativeMethod pfnFunction,
                                         uint32_t nData)
{
    if (pwszName == nullptr)
        return 1;
    KSystem::KArray<char> name = KSystem::KString(pwszName).ToMultiByte();
    const char *pszName = name.GetBuffer() != nullptr ? name.GetBuffer() : "";
    const wchar_t *p = pwszName;
    VNObject *pScope = this;
    VNObject *pFound = nullptr;
    for (;;)
    {
        while (*p == L' ' || *p == L'\t')
            p++;
        const wchar_t *pStart = p;
        while (IsNameUnit(*p))
            p++;
        if (p == pStart)
        {
            KSystem::Trace("syntax error for method: %s\n", pszName);
            ReleaseScope(pContext, pScope, this);
            return 1;
        }
        KSystem::KString strToken(pStart, (int)(p - pStart));
        const wchar_t *pwszToken = strToken.GetTerminatedText();
        pFound = pScope->GetMember(pContext, pwszToken);
        VNClass *pScopeClass = pScope->GetTypeId() == typeClass ? static_cast<VNClass *>(pScope) : nullptr;
        if (pFound == nullptr && pScopeClass != nullptr)
            pFound = pScopeClass->FindMethod(pwszToken);
        if (pFound == nullptr)
        {
            KSystem::KArray<char> token = strToken.ToMultiByte();
            KSystem::Trace("not found member '%s' of '%s'\n", token.GetBuffer() != nullptr ? token.GetBuffer() : "",
                           pszName);
            ReleaseScope(pContext, pScope, this);
            return 1;
        }
        ReleaseScope(pContext, pScope, this);
        pScope = nullptr;
        while (*p == L' ' || *p == L'\t')
            p++;
        if (*p == 0)
            break;
        if (p[0] == L'.')
            p++;
        else if (p[0] == L':' && p[1] == L':')
            p += 2;
        else
        {
            KSystem::KArray<char> rest = KSystem::KString(p).ToMultiByte();
            KSystem::Trace("syntax error '%s' of '%s'\n", rest.GetBuffer() != nullptr ? rest.GetBuffer() : "", pszName);
            ReleaseScope(pContext, pFound, this);
            return 1;
        }
        VNObject *pTarget = pFound->Dereference();
        if (pTarget != pFound && pTarget != nullptr)
        {
            pTarget->AddRef();
            ReleaseScope(pContext, pFound, this);
            pFound = pTarget;
        }
        pScope = pFound;
        pFound = nullptr;
    }
    VNFunctionObject *pFunction =
        KSystem::TypedCast<VNFunctionObject>(pFound != nullptr ? pFound->Dereference() : nullptr);
    VNFunctionPrototype *pPrototype = pFunction != nullptr ? pFunction->GetDefaultPrototype() : nullptr;
    if (pPrototype == nullptr)
    {
        KSystem::Trace("'%s' is not function.\n", pszName);
        ReleaseScope(pContext, pFound, this);
        return 1;
    }
    if (pPrototype->m_pBody != nullptr)
        KSystem::Trace("warning: '%s' is implemented.\n", pszName);
    pPrototype->m_pfnNative = pfnFunction;
    pPrototype->m_nNativeData = nData;
    ReleaseScope(pContext, pFound, this);
    return 0;
}

// Declarations ----------------------------------------------------------------------------------

namespace {

// UTF-8 of UTF-16 text; a surrogate pair becomes one four-byte sequence and
// a lone surrogate the replacement character, so the output always decodes.
void AppendUTF8(KSystem::KArray<char> &bytes, const wchar_t *p, uint32_t nLength)
{
    for (uint32_t i = 0; i < nLength; i++)
    {
        uint32_t c = (uint16_t)p[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < nLength && (uint16_t)p[i + 1] >= 0xDC00 &&
            (uint16_t)p[i + 1] <= 0xDFFF)
        {
            c = 0x10000 + ((c - 0xD800) << 10) + ((uint16_t)p[i + 1] - 0xDC00);
            i++;
        }
        else if (c >= 0xD800 && c <= 0xDFFF)
            c = 0xFFFD;
        if (c < 0x80)
            bytes.Add((char)c);
        else if (c < 0x800)
        {
            bytes.Add((char)(0xC0 | (c >> 6)));
            bytes.Add((char)(0x80 | (c & 0x3F)));
        }
        else if (c < 0x10000)
        {
            bytes.Add((char)(0xE0 | (c >> 12)));
            bytes.Add((char)(0x80 | ((c >> 6) & 0x3F)));
            bytes.Add((char)(0x80 | (c & 0x3F)));
        }
        else
        {
            bytes.Add((char)(0xF0 | (c >> 18)));
            bytes.Add((char)(0x80 | ((c >> 12) & 0x3F)));
            bytes.Add((char)(0x80 | ((c >> 6) & 0x3F)));
            bytes.Add((char)(0x80 | (c & 0x3F)));
        }
    }
}

} // namespace

int VNVirtualMachine::WriteDeclarations(KSystem::KFileInterface *pFile)
{
    if (pFile == nullptr || m_pPrimaryContext == nullptr)
        return 0;
    VNContext *pContext = m_pPrimaryContext;
    KSystem::KArray<VNClass *> arrayClasses;
    {
        GlobalLock lock;
        VNMemberTable *apTables[2] = {&m_classes, &m_members};
        for (VNMemberTable *pTable : apTables)
        {
            for (uint32_t i = 0; i < pTable->GetCount(); i++)
            {
                VNObject *pValue = pTable->GetAt(i)->m_pValue;
                if (pValue != nullptr && pValue->GetTypeId() == typeClass)
                    arrayClasses.Add(static_cast<VNClass *>(pValue->AddRef()));
            }
        }
    }
    for (uint32_t i = 0; i < arrayClasses.GetLength(); i++)
    {
        KSystem::KString strText;
        arrayClasses[i]->WriteDeclaration(pContext, strText);
        strText.AppendText(L";\r\n\r\n");
        KSystem::KArray<char> bytes;
        AppendUTF8(bytes, strText.GetTerminatedText(), strText.GetLength());
        if (bytes.GetLength() != 0)
            pFile->GetOutputStream()->Write(bytes.GetBuffer(), bytes.GetLength());
        pContext->ReleaseObject(arrayClasses[i]);
    }
    return 0;
}

} // namespace Velnor
