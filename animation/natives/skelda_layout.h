// The animation library's code and data that the natives depend on, in one place for the runtime
// and the fixture toolkit: the fourteen replaced functions with the code regions each one's check
// hashes, the constants the bodies read on every call, and the guest records they work on.
#pragma once

#include <cstdint>

namespace dravel::skelda {

// Guest addresses of the replaced functions, in table order.
inline constexpr uint32_t skin_positions_fn = 0x1001DF00;    // row 0
inline constexpr uint32_t skin_normals_fn = 0x1001E490;      // row 1
inline constexpr uint32_t vec_times_mat_fn = 0x10021540;     // row 2
inline constexpr uint32_t mat_product_fn = 0x10021460;       // row 3
inline constexpr uint32_t mat_tproduct_fn = 0x100214D0;      // row 4
inline constexpr uint32_t mat_product_out_fn = 0x10009D30;   // row 5
inline constexpr uint32_t quat_to_mat_fn = 0x10009AD0;       // row 6
inline constexpr uint32_t transform_convert_fn = 0x10021250; // row 7
inline constexpr uint32_t byte_fill_fn = 0x100435A0;         // row 8
inline constexpr uint32_t byte_copy_fn = 0x10043570;         // row 9
inline constexpr uint32_t compose_orient_fn = 0x10020990;    // row 10
inline constexpr uint32_t compose_pos_fn = 0x10020E10;       // row 11
inline constexpr uint32_t deform_fn = 0x1001E660;            // row 12
inline constexpr uint32_t curve_fn = 0x100022B0;             // row 13

// The routines the curve sampling calls: the weights and blend of one orientation or scale/shear
// curve, the blend of control points, the knot search, the renormalisation of the quaternion and the
// copy of a degree-0 control point.
inline constexpr uint32_t curve_sample_fn = 0x100025F0;
inline constexpr uint32_t curve_blend_fn = 0x10002900;
inline constexpr uint32_t knot_index_fn = 0x100035A0;
inline constexpr uint32_t quat_renormalise_fn = 0x100035D0;
inline constexpr uint32_t point_copy_fn = 0x10003640;

// The routines of the mesh deformation that its row hashes besides its own and rows 0 and 1.
inline constexpr uint32_t deform_zero_fn = 0x10007D70;
inline constexpr uint32_t deform_rigid_fn = 0x1001DE00;
inline constexpr uint32_t deform_influences_fn = 0x1001E050;
inline constexpr uint32_t deform_normalise_fn = 0x1001E0E0;

// Constants of the library, read on every call: one, the renormalisation constants and zero.
inline constexpr uint32_t constant_one = 0x1005C0FC;
inline constexpr uint32_t constant_k1 = 0x1005C258;
inline constexpr uint32_t constant_k2 = 0x1005C254;
inline constexpr uint32_t constant_zero = 0x1005C250;

inline constexpr uint32_t native_count = 14;
inline constexpr uint32_t max_regions = 8;

struct Region {
    uint32_t address;
    uint32_t length;
};

// One row of the natives table as the library's build defines it: the replaced function first, then
// every routine whose behaviour its body reproduces.
struct RowCode {
    uint32_t address;
    uint32_t region_count;
    Region regions[max_regions];
};

inline constexpr RowCode rows[native_count] = {
    {skin_positions_fn, 1, {{skin_positions_fn, 278}}},
    {skin_normals_fn, 1, {{skin_normals_fn, 285}}},
    {vec_times_mat_fn, 1, {{vec_times_mat_fn, 59}}},
    {mat_product_fn, 1, {{mat_product_fn, 102}}},
    {mat_tproduct_fn, 1, {{mat_tproduct_fn, 102}}},
    {mat_product_out_fn, 1, {{mat_product_out_fn, 139}}},
    {quat_to_mat_fn, 1, {{quat_to_mat_fn, 223}}},
    {transform_convert_fn, 1, {{transform_convert_fn, 465}}},
    {byte_fill_fn, 1, {{byte_fill_fn, 47}}},
    {byte_copy_fn, 1, {{byte_copy_fn, 35}}},
    {compose_orient_fn, 2, {{compose_orient_fn, 343}, {byte_copy_fn, 35}}},
    {compose_pos_fn,
     6,
     {{compose_pos_fn, 700},
      {quat_to_mat_fn, 223},
      {mat_product_fn, 102},
      {mat_tproduct_fn, 102},
      {byte_copy_fn, 35},
      {vec_times_mat_fn, 59}}},
    {deform_fn,
     8,
     {{deform_fn, 981},
      {deform_zero_fn, 22},
      {byte_fill_fn, 47},
      {deform_rigid_fn, 220},
      {deform_influences_fn, 130},
      {deform_normalise_fn, 121},
      {skin_positions_fn, 278},
      {skin_normals_fn, 285}}},
    {curve_fn,
     6,
     {{curve_fn, 820},
      {curve_sample_fn, 772},
      {curve_blend_fn, 1144},
      {knot_index_fn, 43},
      {quat_renormalise_fn, 103},
      {point_copy_fn, 263}}},
};

// FNV-1a over bytes, continuing from value (the offset basis to begin).
inline constexpr uint32_t fnv1a_basis = 0x811C9DC5u;
inline uint32_t fnv1a(uint32_t value, const uint8_t* bytes, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i)
        value = (value ^ bytes[i]) * 0x01000193u;
    return value;
}

// Guest records, offsets in bytes.
// 3x3 matrix: nine floats, row-major. Transform, orientation-first: quaternion, position, matrix.
inline constexpr uint32_t orient_first_quaternion = 0;
inline constexpr uint32_t orient_first_position = 16;
inline constexpr uint32_t transform_matrix = 28;
// Transform, position-first: position, quaternion, matrix.
inline constexpr uint32_t pos_first_position = 0;
inline constexpr uint32_t pos_first_quaternion = 12;
inline constexpr uint32_t transform_size = 64;

// Animation track of the curve sampling: knot set k at 4 + 8k (count) and 8 + 8k (pointer), then
// three curves of 16 bytes from 28: degree, knot set, unused, control points.
inline constexpr uint32_t track_knot_count(uint32_t set) {
    return 4 + 8 * set;
}
inline constexpr uint32_t track_knot_pointer(uint32_t set) {
    return 8 + 8 * set;
}
inline constexpr uint32_t track_position_curve = 28;
inline constexpr uint32_t track_orientation_curve = 44;
inline constexpr uint32_t track_scale_curve = 60;
inline constexpr uint32_t curve_degree = 0;
inline constexpr uint32_t curve_knot_set = 4;
inline constexpr uint32_t curve_controls = 12;
inline constexpr uint32_t track_size = 76;

} // namespace dravel::skelda

namespace dravel::skelda {

// Mesh binding (ecx of the three mesh natives).
inline constexpr uint32_t binding_bone_count = 12;
inline constexpr uint32_t binding_bones = 20;
inline constexpr uint32_t binding_vertex_count = 24;
inline constexpr uint32_t binding_positions = 28;
inline constexpr uint32_t binding_normal_count = 32;
inline constexpr uint32_t binding_normals = 36;
inline constexpr uint32_t binding_weighted_count = 76;
inline constexpr uint32_t binding_has_influences = 80;
inline constexpr uint32_t binding_influences = 84;
inline constexpr uint32_t binding_duplicates = 92;
inline constexpr uint32_t binding_has_normal_influences = 96;
inline constexpr uint32_t binding_normal_influences = 100;
inline constexpr uint32_t binding_size = 104;

// Bone record.
inline constexpr uint32_t bone_inverse_translation = 20;
inline constexpr uint32_t bone_inverse_matrix = 32;
inline constexpr uint32_t bone_list_words = 68;
inline constexpr uint32_t bone_list = 72;
inline constexpr uint32_t bone_skin_matrix = 76;
inline constexpr uint32_t bone_skin_translation = 112;
inline constexpr uint32_t bone_size = 124;

// Pose: [X] = P, [P + 24] = the world transforms, [X + 16] = one transform index per bone.
inline constexpr uint32_t pose_owner_transforms = 24;
inline constexpr uint32_t pose_indices = 16;
inline constexpr uint32_t world_translation = 252;
inline constexpr uint32_t world_matrix = 264;
inline constexpr uint32_t world_size = 300;

// A bone list of this many groups abandons the deformation.
inline constexpr uint32_t bone_list_group_limit = 1u << 20;

// The library's two rendering call sites of the deformation, and the return addresses of the game's
// mesh drawing code that the scan above the stack pointer looks for.
inline constexpr uint32_t render_site_first = 0x10034634;
inline constexpr uint32_t render_site_second = 0x100343C0;
inline constexpr uint32_t mesh_draw_first = 0x00405E20;
inline constexpr uint32_t mesh_draw_second = 0x0040721C;
inline constexpr uint32_t mesh_draw_scan_bytes = 2048;

} // namespace dravel::skelda

namespace dravel::skelda {

// The two loops and the four functions the pool calls.
inline constexpr uint32_t controls_loop_fn = 0x10007420;
inline constexpr uint32_t models_loop_fn = 0x10007500;
inline constexpr uint32_t control_active_fn = 0x100013A0;
inline constexpr uint32_t control_expired_fn = 0x100013F0;
inline constexpr uint32_t control_update_fn = 0x100016E0;
inline constexpr uint32_t model_update_fn = 0x10008460;
// Where the original loops' calls return to.
inline constexpr uint32_t controls_active_return = 0x10007458;
inline constexpr uint32_t controls_update_return = 0x10007477;
inline constexpr uint32_t models_update_return = 0x10007545;
// The edx the models loop's update call starts with.
inline constexpr uint32_t models_edx_marker = 0xED0C0DE5;

// The code the replacements are written for: the loops, the functions the pool calls, further code
// and the first three entries of the three control classes' virtual-function tables.
inline constexpr uint32_t pinned_count = 25;
inline constexpr Region pinned_code[pinned_count] = {
    {0x10007080, 57},  {0x10007420, 218}, {0x10007500, 111}, {0x100013A0, 56}, {0x100013F0, 4},
    {0x100016E0, 328}, {0x10008460, 112}, {0x1001AA90, 335}, {0x100043B0, 38}, {0x10005370, 49},
    {0x10007DA0, 22},  {0x10021690, 53},  {0x1001AA80, 6},   {0x100197E0, 4},  {0x1005CB70, 12},
    {0x1005C9BC, 12},  {0x10019E20, 225}, {0x10019E10, 4},   {0x100198D0, 4},  {0x10019940, 13},
    {0x100198C0, 4},   {0x10019010, 15},  {0x10019020, 13},  {0x1005CA60, 12}, {0x1001B270, 252},
};

} // namespace dravel::skelda

namespace dravel::skelda {

// The loops' manager: +8 f64 manager time, +16 the head node of the models list, +32 that of the controls
// list (a list is circular; its head node ends the walk).
inline constexpr uint32_t manager_time = 8;
inline constexpr uint32_t manager_models = 16;
inline constexpr uint32_t manager_controls = 32;
// A list node: +0 next node, +8 object word (the object's address in its bits above the two lowest).
inline constexpr uint32_t node_next = 0;
inline constexpr uint32_t node_object = 8;
// Model: +12 u32, +16 bone count, +24 bone array (records of 300 bytes), +108 u8 bone flag, +116 linked
// model. Bone record: +168 linked bone.
inline constexpr uint32_t model_bone_count = 16;
inline constexpr uint32_t model_bones = 24;
inline constexpr uint32_t model_bone_flag = 108;
inline constexpr uint32_t model_linked = 116;
inline constexpr uint32_t model_bone_size = 300;
inline constexpr uint32_t bone_linked = 168;
// The models loop's counter and in-loop flag.
inline constexpr uint32_t models_loop_counter = 0x1006DC54;
inline constexpr uint32_t models_loop_flag = 0x1006DC58;
inline constexpr uint32_t loop_list_limit = 100000;

} // namespace dravel::skelda

namespace dravel::skelda {

// Control classes (the address of their virtual-function table, the word at +0).
inline constexpr uint32_t control_class_bound = 0x1005CB70; // with a binding and track map
inline constexpr uint32_t control_class_tracked = 0x1005CA60;
inline constexpr uint32_t control_class_plain = 0x1005C9BC;
// Control: +8 u8 activity flag, +16 u8 expiry flag, +24, +32, +40 f64 of its activity end, +96 binding.
inline constexpr uint32_t control_active_flag = 8;
inline constexpr uint32_t control_expiry_flag = 16;
inline constexpr uint32_t control_start = 24;
inline constexpr uint32_t control_span = 32;
inline constexpr uint32_t control_rate = 40;
inline constexpr uint32_t control_binding = 96;
// Where the original controls loop's closing calls on its last control return to.
inline constexpr uint32_t controls_last_active_return = 0x10007486;
inline constexpr uint32_t controls_last_expired_return = 0x10007491;

// The class's field D (the f64 of the activity end), model and track map offsets, first track.
struct ControlClass {
    uint32_t word, d, model, track_map, first_track;
};
inline constexpr ControlClass control_classes[3] = {
    {control_class_bound, 128, 104, 120, 1},
    {control_class_tracked, 104, 112, 128, 0},
    {control_class_plain, 96, 0, 0, 0},
};

} // namespace dravel::skelda
