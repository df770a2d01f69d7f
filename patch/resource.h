// Resource ids of the patch program.
#pragma once

#define IDD_ABOUTBOX 100
#define IDD_PATCH_DIALOG 102
#define IDR_MAINFRAME 128

#define IDC_PATCH_GROUP 1000
#define IDC_PATCH_TEXT 1001
#define IDC_ABOUT_VERSION 1002
#define IDC_ABOUT_RIGHTS 1003

#define IDC_STATIC (-1)
