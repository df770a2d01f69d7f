#define _PHONG_SHADER 1
