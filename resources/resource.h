// Resource numbers, one range per kind: dialogs from 100, icons from 128, controls from 1000.
#pragma once

#define IDD_VIEWER          102

#define IDI_APP             128

#define IDC_ANGLE_X         1000
#define IDC_ANGLE_Y         1001
#define IDC_TILT_Z          1002
#define IDC_TILT_X          1003
#define IDC_TILT_Y          1004
#define IDC_ORIENTATION     1005
#define IDC_GESTURE         1006
#define IDC_TOUCH           1007

#ifndef IDC_STATIC
#define IDC_STATIC          (-1)
#endif
