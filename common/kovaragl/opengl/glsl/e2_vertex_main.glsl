// The vertex stage of the Gouraud and non-shading variants.
void main()
{
    gl_Position = utilDefaultVertex();
    utilDefaultVertexGouraud();
}
