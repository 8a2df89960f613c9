// Window handles. A window of the UI layer is a QWidget; its HWND is the widget's address
// reinterpret_cast to the opaque HWND type (and back). This is the only place that makes
// the conversion: use HwndOf and WidgetOf, never a cast of your own.
//
// Every widget made by the UI layer carries its control id ("hvId"), its window class
// name ("hvClass": "Button", "Edit", "Static", ...) and its style bits ("hvStyle",
// "hvExStyle") as Qt properties, so the Win32-style functions below answer as the
// platform does. Geometry is in pixels; a child's position is in its parent's client
// coordinates, a top-level window's in screen coordinates (frame included).
#pragma once

#include "platform/ui/win_types.h"

#include <string>

class QWidget;

namespace hv::ui {
inline HWND HwndOf(const QWidget* w) { return reinterpret_cast<HWND>(const_cast<QWidget*>(w)); }
// The widget of a handle; nullptr for a null handle or one whose widget has been destroyed.
QWidget* WidgetOf(HWND h);
// Window class name used for a widget that the UI layer did not make ("Button" for a
// QAbstractButton, "Edit" for a line or text edit, "Static" for a label, ...).
std::string ClassNameOfWidget(const QWidget* w);
void SetControlId(QWidget* w, int id);
int ControlId(const QWidget* w);
DWORD StyleOf(const QWidget* w);
void SetStyleBits(QWidget* w, DWORD style);
DWORD ExStyleOf(const QWidget* w);
void SetExStyleBits(QWidget* w, DWORD ex_style);
// Translates a Qt key code to the platform's virtual-key code (0 when it has none).
UINT VirtualKeyFromQt(int qt_key);
} // namespace hv::ui

BOOL IsWindow(HWND h);
HWND GetParent(HWND h);
HWND GetDlgItem(HWND dialog, int id);
int GetDlgCtrlID(HWND h);
HWND GetWindow(HWND h, UINT relation);
int GetClassName(HWND h, LPSTR buffer, int size);
BOOL GetWindowRect(HWND h, LPRECT r);
BOOL GetClientRect(HWND h, LPRECT r);
BOOL ScreenToClient(HWND h, LPPOINT p);
BOOL ClientToScreen(HWND h, LPPOINT p);
BOOL SetWindowPos(HWND h, HWND insert_after, int x, int y, int cx, int cy, UINT flags);
BOOL MoveWindow(HWND h, int x, int y, int cx, int cy, BOOL repaint);
BOOL ShowWindow(HWND h, int cmd);
BOOL EnableWindow(HWND h, BOOL enable);
BOOL IsWindowEnabled(HWND h);
BOOL IsWindowVisible(HWND h);
BOOL SetWindowText(HWND h, LPCSTR text);
int GetWindowText(HWND h, LPSTR buffer, int size);
std::string GetWindowTextString(HWND h);
BOOL InvalidateRect(HWND h, const RECT* r, BOOL erase);
BOOL UpdateWindow(HWND h);
BOOL DestroyWindow(HWND h);
HWND GetActiveWindow();
HWND GetForegroundWindow();
HWND GetFocus();
HWND SetFocus(HWND h);
HWND GetDesktopWindow();
// The window that receives every mouse event (Qt's mouse grabber); nullptr when none.
HWND GetCapture();
HWND SetCapture(HWND h);
BOOL ReleaseCapture();
// Sends a message to the window's class-library object (CWnd::WindowProc) when it has one;
// otherwise the standard controls answer the messages of their kind that the suite uses
// (EM_SETREADONLY, EM_LIMITTEXT, BM_GETCHECK, BM_SETCHECK, WM_SETTEXT, WM_ENABLE).
LRESULT SendMessage(HWND h, UINT msg, WPARAM wp = 0, LPARAM lp = 0);
// Queues the message to the window's thread (the GUI thread); FALSE for no window.
BOOL PostMessage(HWND h, UINT msg, WPARAM wp = 0, LPARAM lp = 0);
int GetSystemMetrics(int index);
