// Wire-frame geometry stage: each triangle becomes the closed line strip of
// its three edges, with the texture axes of the triangle (zero when its
// texture coordinates span no area).
layout(triangles) in;
layout(line_strip, max_vertices = 4) out;

in vec4 g_vPosition[];
in vec3 g_vNormal[];
in vec2 g_vTextureCoord[];
in vec4 g_vVertexMulColor[];
in vec4 g_vVertexAddColor[];
out vec4 v_vPosition;
out vec3 v_vNormal;
out vec3 v_vTextureAxisX;
out vec3 v_vTextureAxisY;
out vec2 v_vTextureCoord;
out vec4 v_vVertexMulColor;
out vec4 v_vVertexAddColor;
#ifdef _ENABLE_EXTEND_ATTR_
in vec4 g_vExAttrElement0[];
out vec4 v_vExAttrElement0;
#endif

void main()
{
    vec3 e1 = g_vPosition[1].xyz - g_vPosition[0].xyz;
    vec3 e2 = g_vPosition[2].xyz - g_vPosition[0].xyz;
    vec2 t1 = g_vTextureCoord[1] - g_vTextureCoord[0];
    vec2 t2 = g_vTextureCoord[2] - g_vTextureCoord[0];
    float d = t1.x * t2.y - t2.x * t1.y;
    vec3 axisX = vec3(0.0);
    vec3 axisY = vec3(0.0);
    if (d != 0.0)
    {
        axisX = (e1 * t2.y - e2 * t1.y) / d;
        axisY = -(e1 * t2.x - e2 * t1.x) / d;
    }
    for (int k = 0; k < 4; ++k)
    {
        int i = k < 3 ? k : 0;
        gl_Position = gl_in[i].gl_Position;
        v_vPosition = g_vPosition[i];
        v_vNormal = g_vNormal[i];
        v_vTextureAxisX = axisX;
        v_vTextureAxisY = axisY;
        v_vTextureCoord = g_vTextureCoord[i];
        v_vVertexMulColor = g_vVertexMulColor[i];
        v_vVertexAddColor = g_vVertexAddColor[i];
#ifdef _ENABLE_EXTEND_ATTR_
        v_vExAttrElement0 = g_vExAttrElement0[i];
#endif
        EmitVertex();
    }
    EndPrimitive();
}
