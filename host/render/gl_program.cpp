// The fixed-function program: Direct3D 7's transform, lighting, two texture stages, alpha test,
// specular add and fog, as far as the game uses them, with pre-transformed vertices, skinning by
// bone rows and the ground light of cached ground meshes. The linker puts the version line and the
// bone-row macros in front of both stages.
namespace dravel {

// Holds the shader text that turns the game's vertices into lit, textured and fogged pixels. A
// pre-transformed vertex goes straight from window coordinates to clip space and returns early;
// any other is skinned if asked, then put through the matrices and, with lighting on, lit. The
// vertex stage hands the fragment stage two colours, two texture coordinates and a depth. The
// fragment stage runs up to two texture stages in turn, each starting from the result of the one
// before, then the alpha test, the specular add and the fog. Uniforms switch these steps, so one
// program covers all these cases.
extern const char* const fixed_function_vertex_source;
// A const pointer at namespace scope is private to its source file unless first declared extern,
// so without these two declarations no other file could link to the strings. The stages also share
// a contract: the four outputs of the first must match the inputs of the second by name and type.
// specularEnable and transformed are uniforms in both, so they share one value in the linked
// program and must keep one type. eyeDepth is eye-space z for vertices that pass through the
// matrices but the vertex's own z for pre-transformed ones, and fog modes 1 to 3 take it as it
// comes.
extern const char* const fixed_function_fragment_source;

// Attributes change meaning by path. In skinning, specular holds four weights and uv1.x packs
// six-bit bone numbers, three rows per bone: 131 is 2 * 64 + 3, so with boneBase 10 the first two
// bones start at rows 19 and 16. On lit ground, normal.xy is a tile position and normal.z picks a
// corner. The sum starts at 32 and each light adds its reach less its distance, from 0 to 223:
// reach 100 at offset (30, 40) adds 50, giving 82, the column read from row 0 of groundLight. Clip
// y is negated to agree with the pre-transformed path.
const char* const fixed_function_vertex_source = R"(
layout(location = 0) in vec4 position;
layout(location = 1) in vec3 normal;
layout(location = 2) in vec4 diffuse;
layout(location = 3) in vec4 specular;
layout(location = 4) in vec2 uv0;
layout(location = 5) in vec2 uv1;
layout(location = 6) in vec4 meshTransform;
layout(location = 7) in vec2 groundOffset;

uniform mat4 world, view, projection, texMatrix0, texMatrix1;
uniform ivec2 texCount;
uniform vec4 viewport;
uniform float pixelBias;
uniform int transformed, hasDiffuse, hasSpecular;
uniform int lighting, colorVertex, normalizeNormals, localViewer, specularEnable;
uniform ivec4 materialSources;
uniform vec4 material[4];
uniform float power;
uniform vec4 globalAmbient;
uniform int lightType[8];
uniform vec4 lightDiffuse[8], lightAmbient[8], lightSpecular[8];
uniform vec3 lightPosition[8], lightDirection[8], lightAttenuation[8];
uniform vec4 lightSpot[8];
uniform sampler2D groundLight;
uniform BONE_SAMPLER boneRows;
uniform int meshOn, skinOn, skinNormalize, skinColorOn, boneBase;
uniform vec4 skinColor, groundView;
uniform ivec2 groundLit;
uniform ivec2 groundCorners[4];

out vec4 vertexDiffuse;
out vec4 vertexSpecular;
out vec2 texcoord[2];
out float eyeDepth;

// x to the power y, with 0 to the power 0 being 1.
float power_of(float x, float y) {
    if (y == 0.0) return 1.0;
    if (x <= 0.0) return 0.0;
    return pow(x, y);
}

vec4 ground_light(vec2 q) {
    if (q.x < viewport.x - 128.0 || q.y < viewport.y - 128.0 || q.x > viewport.x + viewport.z + 128.0 ||
        q.y > viewport.y + viewport.w + 128.0)
        return diffuse;
    vec2 tile = normal.xy + groundOffset;
    ivec2 at = ivec2((tile * groundView.x - groundView.zw) * groundView.y) + ivec2(groundView.zw) +
               groundCorners[int(normal.z + 0.5)];
    int sum = 32;
    for (int i = 0; i < groundLit.y && sum < 255; ++i) {
        ivec3 light = ivec3(texelFetch(groundLight, ivec2(i % 256, 1 + i / 256), 0).xyz);
        ivec2 d = at - light.xy;
        if (abs(d.y) > light.z) continue;
        float s = float(d.x * d.x + d.y * d.y);
        float r = intBitsToFloat(1597463007 - (floatBitsToInt(s) >> 1));
        int distance = int(1.0 / (r * (1.5 - 0.5 * s * r * r)));
        int k = light.z - distance;
        sum += k >= 224 ? 223 : max(k, 0);
    }
    vec3 c = texelFetch(groundLight, ivec2(min(sum, 255), 0), 0).rgb;
    return vec4(floor(floor(diffuse.r * 255.0 + 0.5) * c / 256.0) / 255.0, 1.0);
}

void main() {
    texcoord[0] = texCount.x == 2 ? (texMatrix0 * vec4(uv0, 1.0, 0.0)).xy : uv0;
    texcoord[1] = texCount.y == 2 ? (texMatrix1 * vec4(uv1, 1.0, 0.0)).xy : uv1;
    if (transformed != 0) {
        vec4 p = position;
        if (meshOn != 0) p = vec4(position.xy * meshTransform.x + meshTransform.yz, meshTransform.w, 1.0);
        float w = 1.0 / p.w;
        vec2 xy = 2.0 * (p.xy + pixelBias - viewport.xy) / viewport.zw - 1.0;
        gl_Position = vec4(xy * w, (2.0 * p.z - 1.0) * w, w);
        vertexDiffuse = meshOn != 0 && groundLit.x != 0 ? ground_light(p.xy) : diffuse;
        vertexSpecular = specular;
        eyeDepth = p.z;
        return;
    }
    vec3 place = position.xyz;
    vec3 n = normal;
    if (skinOn != 0) {
        // The packed indices are an exact integer below 2^24; adding a half before truncating would
        // round an odd value from 2^23 up (a fourth index of 32 or more) and pick the next first bone.
        int bones = int(uv1.x);
        vec3 skinned = vec3(0.0);
        vec3 skinned_normal = vec3(0.0);
        for (int k = 0; k < 4; ++k) {
            float weight = specular[k];
            if (weight == 0.0) continue;
            int row = boneBase + 3 * ((bones >> (6 * k)) & 63);
            vec4 r0 = BONE_ROW(row);
            vec4 r1 = BONE_ROW(row + 1);
            vec4 r2 = BONE_ROW(row + 2);
            skinned += weight * vec3(dot(r0.xyz, place) + r0.w, dot(r1.xyz, place) + r1.w, dot(r2.xyz, place) + r2.w);
            skinned_normal += weight * vec3(dot(r0.xyz, n), dot(r1.xyz, n), dot(r2.xyz, n));
        }
        place = skinned;
        n = skinned_normal;
        if (skinNormalize != 0 && length(n) > 0.0) n = normalize(n);
    }
    mat4 model_view = view * world;
    vec4 eye = model_view * vec4(place, 1.0);
    vec4 clip = projection * eye;
    gl_Position = vec4(clip.x, -clip.y, 2.0 * clip.z - clip.w, clip.w);
    eyeDepth = eye.z;
    vec4 colour = skinOn != 0 && skinColorOn != 0 ? skinColor : diffuse;
    vertexDiffuse = colour;
    vertexSpecular = skinOn != 0 ? vec4(0.0) : specular;
    if (lighting == 0) return;

    vec3 nn = transpose(inverse(mat3(model_view))) * n;
    if (normalizeNormals != 0) nn = normalize(nn);
    vec4 materials[4];
    for (int j = 0; j < 4; ++j) {
        int source = materialSources[j];
        if (source == 1 && colorVertex != 0 && hasDiffuse != 0)
            materials[j] = colour;
        else if (source == 2 && colorVertex != 0 && hasSpecular != 0)
            materials[j] = specular;
        else
            materials[j] = material[j];
    }
    vec3 lit = materials[3].rgb + materials[1].rgb * globalAmbient.rgb;
    vec3 highlight = vec3(0.0);
    mat3 view3 = mat3(view);
    for (int i = 0; i < 8; ++i) {
        int type = lightType[i];
        if (type == 0) continue;
        vec3 l;
        float attenuation = 1.0;
        if (type == 3) {
            l = normalize(-(view3 * lightDirection[i]));
        } else {
            vec3 light_eye = (view * vec4(lightPosition[i], 1.0)).xyz;
            vec3 to_light = light_eye - eye.xyz;
            float d = length(to_light);
            if (d > lightSpot[i].x) continue;
            l = normalize(to_light);
            vec3 a = lightAttenuation[i];
            attenuation = 1.0 / (a.x + a.y * d + a.z * d * d);
            if (type == 2) {
                float rho = -dot(l, normalize(view3 * lightDirection[i]));
                float outer = cos(lightSpot[i].w / 2.0);
                float inner = cos(lightSpot[i].z / 2.0);
                float cone = rho >= inner ? 1.0
                           : rho <= outer ? 0.0
                                          : power_of((rho - outer) / (inner - outer), lightSpot[i].y);
                attenuation *= cone;
            }
        }
        float lambert = max(dot(nn, l), 0.0);
        lit += attenuation * (materials[1].rgb * lightAmbient[i].rgb + materials[0].rgb * lightDiffuse[i].rgb * lambert);
        if (specularEnable != 0 && lambert > 0.0) {
            vec3 v = localViewer != 0 ? normalize(-eye.xyz) : vec3(0.0, 0.0, -1.0);
            highlight += attenuation * materials[2].rgb * lightSpecular[i].rgb *
                         power_of(max(dot(nn, normalize(l + v)), 0.0), power);
        }
    }
    vertexDiffuse = vec4(clamp(lit, 0.0, 1.0), materials[0].a);
    vertexSpecular = vec4(clamp(highlight, 0.0, 1.0), specular.a);
}
)";

// An argument code keeps its source in the low four bits; 32 spreads alpha over all channels, then
// 16 inverts, so 50 gives 1 - texel.a. Operation 1 ends the loop, so a disabled first stage skips
// the second too. A stage whose colour operation takes an unbound texture as an argument also ends
// it; otherwise an unbound texture reads as white. Results are clamped before the next stage reads
// them. The alpha test can come before specular and fog because both leave alpha alone. Fog mode 3
// from 10 to 50 keeps (50 - 20) / 40 = 0.75 of the colour at depth 20.
const char* const fixed_function_fragment_source = R"(
in vec4 vertexDiffuse;
in vec4 vertexSpecular;
in vec2 texcoord[2];
in float eyeDepth;
out vec4 outputColor;

uniform sampler2D texture0, texture1;
uniform ivec2 colorOp, alphaOp, colorArg1, colorArg2, alphaArg1, alphaArg2, coordinate, textureBound;
uniform vec4 textureFactor;
uniform int alphaTest, alphaFunction;
uniform float alphaReference;
uniform int fogEnable, fogMode;
uniform vec4 fogColor;
uniform vec3 fogParameters;
uniform int specularEnable, transformed;

vec4 argument(int code, vec4 current, vec4 texel) {
    int source = code & 15;
    vec4 value = source == 0 ? vertexDiffuse
               : source == 1 ? current
               : source == 2 ? texel
               : source == 3 ? textureFactor
                             : vertexSpecular;
    if ((code & 32) != 0) value = vec4(value.a);
    if ((code & 16) != 0) value = 1.0 - value;
    return value;
}

vec4 combine(int op, vec4 a, vec4 b, vec4 current, vec4 texel) {
    if (op == 2) return a;
    if (op == 3) return b;
    if (op == 4) return a * b;
    if (op == 5) return 2.0 * a * b;
    if (op == 6) return 4.0 * a * b;
    if (op == 7) return a + b;
    if (op == 8) return a + b - 0.5;
    if (op == 9) return 2.0 * (a + b - 0.5);
    if (op == 10) return a - b;
    if (op == 11) return a + b * (1.0 - a);
    if (op == 15) return a + b * (1.0 - texel.a);
    float f = op == 12 ? vertexDiffuse.a : op == 13 ? texel.a : op == 14 ? textureFactor.a : current.a;
    return b + (a - b) * f;
}

bool passes(float alpha) {
    if (alphaFunction == 1) return false;
    if (alphaFunction == 2) return alpha < alphaReference;
    if (alphaFunction == 3) return alpha == alphaReference;
    if (alphaFunction == 4) return alpha <= alphaReference;
    if (alphaFunction == 5) return alpha > alphaReference;
    if (alphaFunction == 6) return alpha != alphaReference;
    if (alphaFunction == 7) return alpha >= alphaReference;
    return true;
}

void main() {
    // Both samples first, where every fragment of the draw takes them.
    vec4 texels[2];
    texels[0] = texture(texture0, coordinate.x == 0 ? texcoord[0] : texcoord[1]);
    texels[1] = texture(texture1, coordinate.y == 0 ? texcoord[0] : texcoord[1]);
    vec4 current = vertexDiffuse;
    for (int t = 0; t < 2; ++t) {
        int op = colorOp[t];
        if (op == 1) break;
        bool bound = textureBound[t] != 0;
        if (!bound && (((colorArg1[t] & 15) == 2 && op != 3) || ((colorArg2[t] & 15) == 2 && op != 2))) break;
        vec4 texel = bound ? texels[t] : vec4(1.0);
        vec3 colour = combine(op, argument(colorArg1[t], current, texel), argument(colorArg2[t], current, texel),
                              current, texel).rgb;
        float alpha = current.a;
        if (alphaOp[t] != 1)
            alpha = combine(alphaOp[t], argument(alphaArg1[t], current, texel),
                            argument(alphaArg2[t], current, texel), current, texel).a;
        current = clamp(vec4(colour, alpha), 0.0, 1.0);
    }
    if (alphaTest != 0 && !passes(current.a)) discard;
    if (specularEnable != 0) current.rgb = clamp(current.rgb + vertexSpecular.rgb, 0.0, 1.0);
    if (fogEnable != 0) {
        float f = 1.0;
        float density = fogParameters.z;
        if (fogMode == 0) {
            if (transformed != 0) f = vertexSpecular.a;
        } else if (fogMode == 1) {
            f = exp(-density * eyeDepth);
        } else if (fogMode == 2) {
            f = exp(-(density * eyeDepth) * (density * eyeDepth));
        } else if (fogMode == 3) {
            f = (fogParameters.y - eyeDepth) / (fogParameters.y - fogParameters.x);
        }
        current.rgb = fogColor.rgb + (current.rgb - fogColor.rgb) * clamp(f, 0.0, 1.0);
    }
    outputColor = current;
}
)";

} // namespace dravel
