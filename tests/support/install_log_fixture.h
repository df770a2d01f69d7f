// The install log "uninst.log" byte for byte as the install-log manager of
// the application shells writes it for these entries (in this order):
//   folder C:\Games\App, then the files
//   C:\Games\App\game.exe, C:\Games\App\data\a.dat,
//   C:\Games\App\data\sub\b.dat, C:\Games\App\save\セーブ.dat and
//   C:\Games\AppX\x.dat.
// The shells' tests check that the manager still writes exactly this; the
// patch tests check that the patch program's own reader finds its folders
// and files in it.  Both sides read the one text, so a change of the
// written form shows on both.
#pragma once

namespace InstallLogFixture {

inline constexpr char kWrittenLog[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
                                      "<setup>\r\n"
                                      "\t<directory created=\"1\" path=\"C:\\Games\\App\">\r\n"
                                      "\t\t<file path=\"game.exe\"/>\r\n"
                                      "\t\t<directory created=\"1\" path=\"data\">\r\n"
                                      "\t\t\t<file path=\"a.dat\"/>\r\n"
                                      "\t\t\t<directory created=\"1\" path=\"sub\">\r\n"
                                      "\t\t\t\t<file path=\"b.dat\"/>\r\n"
                                      "\t\t\t</directory>\r\n"
                                      "\t\t</directory>\r\n"
                                      "\t\t<directory created=\"1\" path=\"save\">\r\n"
                                      "\t\t\t<file path=\"\xe3\x82\xbb\xe3\x83\xbc\xe3\x83\x96.dat\"/>\r\n"
                                      "\t\t</directory>\r\n"
                                      "\t</directory>\r\n"
                                      "\t<directory created=\"1\" path=\"C:\\Games\\AppX\">\r\n"
                                      "\t\t<file path=\"x.dat\"/>\r\n"
                                      "\t</directory>\r\n"
                                      "</setup>\r\n";

// The folders and files of the log, as full paths.
inline constexpr const wchar_t *kFolders[] = {L"C:\\Games\\App", L"C:\\Games\\App\\data", L"C:\\Games\\App\\data\\sub",
                                              L"C:\\Games\\App\\save", L"C:\\Games\\AppX"};
inline constexpr const wchar_t *kFiles[] = {L"C:\\Games\\App\\game.exe", L"C:\\Games\\App\\data\\a.dat",
                                            L"C:\\Games\\App\\data\\sub\\b.dat",
                                            L"C:\\Games\\App\\save\\\u30bb\u30fc\u30d6.dat", L"C:\\Games\\AppX\\x.dat"};

} // namespace InstallLogFixture
