// Block allocator: regions of blocks with a free bitmap in each region's
// descriptor block.
#include "qox_quarn/blk_alloc.h"

#include <cstring>
#include <unordered_map>

#include "qox/log.h"
#include "qox/util.h"
#include "qox_quarn/blk_damage.h"
#include "qox_quarn/region_format.h"
#include "qox_quarn/stor_err.h"

namespace {

// Hands out blocks of one size from regions that lie end to end from a base id, each region
// opening with a descriptor block that holds its free bitmap and free count. The allocator is
// itself a set of block operations layered over another one, `under`: creating a block without an
// id takes a free bit, while a plain get has its id checked against the regions and is then passed
// down. Loaded descriptors stay referenced in a tree ordered by id, and a new region is appended
// when none yields a block. Initialise first, turn on deferred reuse if wanted, load the regions,
// and finish with fini. A free sets the bit at once, but with deferred reuse the block is withheld
// until the commit that freed it is durable.
constexpr uint64_t k_span = uint64_t(1) << 32;   // units an allocator may span from its base

// Kept in the private area of each region descriptor block.
struct region_priv {
    // The tree link sits inside the descriptor block's own private area, so the tree is valid only
    // while the allocator keeps its reference to each descriptor.
    rb_node node;
    uint32_t index;
};

// The freed mark of a block handed out, first byte of its private area.
constexpr uint32_t k_freed_off = 0;

using pending_map = std::unordered_map<uint64_t, uint64_t>;
// Null until qox_stor_blk_allocator_defer_reuse is called; freed blocks may then be reused at
// once.
pending_map* pending(const qox_stor_blk_allocator* a) { return static_cast<pending_map*>(a->pending_frees); }

// Whether block `id` was freed by a commit that is not durable yet.
bool free_pending(const qox_stor_blk_allocator* a, uint64_t id) {
    // Entries are dropped lazily: one whose number has become durable is erased when an allocation
    // runs into it, which also changes the map of a const allocator. With a durable number of 7,
    // an entry of 8 still blocks reuse and an entry of 7 is erased.
    pending_map* p = pending(a);
    if (!p) return false;
    auto it = p->find(id);
    if (it == p->end()) return false;
    if (it->second > *a->durable_sn) return true;
    p->erase(it);
    return false;
}

// region_of_node goes the opposite way and has to subtract the same private-area offset.
region_priv* rpriv(qox_stor_blk* b) { return reinterpret_cast<region_priv*>(b->priv + QOX_STOR_BLK_PRIV_USER); }
qox_stor_blk* region_of_node(rb_node* n) {
    region_priv* p = rb_entry(n, region_priv, node);
    return qox_container_of(reinterpret_cast<uint8_t*>(p) - QOX_STOR_BLK_PRIV_USER, qox_stor_blk, priv);
}

qox_stor_blk_allocator* alloc_of(qox_stor_blk_ops* ops) { return qox_container_of(ops, qox_stor_blk_allocator, ops); }

uint32_t r_nblks(const qox_stor_blk* r) { return qox_get_le32(r->data + REGION_NBLKS_OFF); }
uint32_t r_nfree(const qox_stor_blk* r) { return qox_get_le32(r->data + REGION_NFREE_OFF); }
void r_set_nfree(qox_stor_blk* r, uint32_t v) { qox_put_le32(r->data + REGION_NFREE_OFF, v); }
// A set bit means a free block. Block k is bit k % 64 of word k / 64, so block 130 is bit 2 of
// word 2.
uint8_t* r_word(qox_stor_blk* r, uint32_t w) { return r->data + REGION_BITMAP_OFF + 8 * w; }

bool top_byte_matches(const qox_stor_blk_allocator* a, uint64_t id) { return (id >> 56) == (a->base >> 56); }

// Bitmap and count updates leave the stored checksum stale; it is recomputed here, when the
// descriptor is saved.
void region_on_save(qox_stor_blk* b) { qox_put_le32(b->data + REGION_CRC_OFF, region_crc(b->data, b->size)); }

// Matches descriptor ids exactly. For a block inside a region, the caller first works out the
// descriptor's id with locate.
qox_stor_blk* find_region(const qox_stor_blk_allocator* a, uint64_t id) {
    rb_node* n = a->regions.node;
    while (n) {
        qox_stor_blk* r = region_of_node(n);
        if (id == r->id) return r;
        n = id < r->id ? n->left : n->right;
    }
    return nullptr;
}

// Regions are added in rising id order, so a new one becomes the rightmost node; alloc_blk counts
// on that when it takes rb_last.
void insert_region(qox_stor_blk_allocator* a, qox_stor_blk* r) {
    rb_node** link = &a->regions.node;
    rb_node* parent = nullptr;
    while (*link) {
        parent = *link;
        link = r->id < region_of_node(parent)->id ? &parent->left : &parent->right;
    }
    rb_link_node(&rpriv(r)->node, parent, link);
    rb_insert_fixup(&rpriv(r)->node, &a->regions);
}

// Check a stored descriptor; the first failing check is reported.
bool region_valid(const qox_stor_blk_allocator* a, const qox_stor_blk* r) {
    const uint8_t* d = r->data;
    uint32_t version = qox_get_le32(d + REGION_VERSION_OFF);
    if (version != REGION_VERSION) {
        qox_stor_blk_damage(nullptr, r, REGION_VERSION_OFF, "version mismatch: %u, expecting %u", version,
                            REGION_VERSION);
        return false;
    }
    // The stored sizes must equal those given at initialisation, because locate and the allocation
    // code compute ids from the allocator's values and not from the descriptor's.
    if (qox_get_le32(d + REGION_DESCR_SIZE_OFF) != a->descr_size || qox_get_le32(d + REGION_BLK_SIZE_OFF) != a->blk_size) {
        qox_stor_blk_damage(nullptr, r, REGION_DESCR_SIZE_OFF, "block size is invalid");
        return false;
    }
    if (r_nblks(r) != a->blks_per_region) {
        qox_stor_blk_damage(nullptr, r, REGION_NBLKS_OFF, "region size is invalid");
        return false;
    }
    // Keeps the subtraction in add_region, blocks less free blocks, from wrapping below zero.
    if (r_nfree(r) > r_nblks(r)) {
        qox_stor_blk_damage(nullptr, r, REGION_NFREE_OFF, "region descriptor is invalid");
        return false;
    }
    if (qox_get_le32(d + REGION_CRC_OFF) != region_crc(d, r->size)) {
        qox_stor_blk_damage(nullptr, r, REGION_CRC_OFF, "checksum is invalid");
        return false;
    }
    return true;
}

// Counts the region about to be added. With regions of 2^20 units, the 4096th still fits since it
// ends exactly at 2^32, and the 4097th is refused.
bool can_add_region(const qox_stor_blk_allocator* a) {
    return (uint64_t(a->nregions) + 1) * a->region_size <= k_span;
}

// Load (new = 0) or create (new = 1) the region that follows the last one.
int add_region(qox_stor_blk_allocator* a, int is_new) {
    // The reference taken here is kept until fini. Descriptors are fetched through the allocator's
    // own context, so a failed load does not mark a caller's request as failed.
    uint64_t id = a->base + uint64_t(a->nregions) * a->region_size;
    qox_stor_blk* r = a->under->get(a->under, &a->sync_ctx, id, a->descr_size, is_new);
    if (!r) {
        if (is_new) qox_bug("creating region #%llx failed with %d", static_cast<unsigned long long>(id), a->sync_ctx.error);
        qox_log(7, "region #%llx cannot be read: error %d", static_cast<unsigned long long>(id), a->sync_ctx.error);
        return -1;
    }
    qox_assert(r->size == a->descr_size);
    if (is_new) {
        // A new descriptor is filled without a dirty call; the allocation alloc_blk makes from it
        // right afterwards does that.
        memset(r->data, 0, r->size);
        qox_put_le32(r->data + REGION_VERSION_OFF, REGION_VERSION);
        qox_put_le32(r->data + REGION_DESCR_SIZE_OFF, a->descr_size);
        qox_put_le32(r->data + REGION_BLK_SIZE_OFF, a->blk_size);
        qox_put_le32(r->data + REGION_NBLKS_OFF, a->blks_per_region);
        r_set_nfree(r, a->blks_per_region);
        memset(r->data + REGION_BITMAP_OFF, 0xff, a->blks_per_region / 8);
    } else {
        if (!region_valid(a, r)) {
            // A rejected descriptor never enters the tree, where fini would find it, so its
            // reference is given back here.
            a->under->release(a->under, r);
            return -1;
        }
        qox_log(7, "#%u: %u out of %u blks free", a->nregions, r_nfree(r), r_nblks(r));
    }
    r->owner = a;
    r->on_save = region_on_save;
    rpriv(r)->index = a->nregions;
    insert_region(a, r);
    a->nregions++;
    a->allocated += r_nblks(r) - r_nfree(r);
    return 0;
}

qox_stor_blk* alloc_blk(qox_stor_blk_allocator* a, qox_stor_clnt_ctx* ctx, uint32_t size) {
    // Regions are tried from the lowest id up. One with a non-zero free count can still yield
    // nothing, when its free blocks await a durable commit or are in use in the cache, and the
    // search then moves on.
    for (rb_node* n = rb_first(&a->regions); n; n = rb_next(n)) {
        qox_stor_blk* r = region_of_node(n);
        if (r_nfree(r) == 0) continue;
        if (qox_stor_blk* b = blk_allocator_alloc_from(a, r, ctx, size)) return b;
    }
    // Running out of span is an ordinary failure: the caller gets null and the no-space error in
    // its context.
    if (!can_add_region(a)) {
        qox_log(0, "allocator #%llx: no room for region %u", static_cast<unsigned long long>(a->base), a->nregions);
        qox_stor_clnt_set_err(ctx, QOX_ERR_NO_SPACE);
        return nullptr;
    }
    add_region(a, 1);
    qox_stor_blk* last = region_of_node(rb_last(&a->regions));
    qox_stor_blk* b = blk_allocator_alloc_from(a, last, ctx, size);
    if (!b) qox_bug("allocation from a new region failed");
    return b;
}

// Region index and block index of `id`, when it names a block of a loaded
// region.
bool locate(const qox_stor_blk_allocator* a, uint64_t id, uint32_t* region, uint32_t* k) {
    // Accepts only the exact first unit of a block. With 8 descriptor units, 4 units per block and
    // 1024 blocks, a region is 4104 units: offset 4120 is region 1, inner offset 16, block 2.
    // Offset 4122 falls inside that block and is refused, and so is offset 4104, the descriptor
    // itself.
    if (id == QOX_STOR_BLK_NONE || !top_byte_matches(a, id) || id < a->base) return false;
    uint64_t off = id - a->base;
    uint64_t r = off / a->region_size;
    if (r >= a->nregions) return false;
    uint64_t in = off - r * a->region_size;
    if (in < a->descr_units || (in - a->descr_units) % a->blk_units != 0) return false;
    uint64_t idx = (in - a->descr_units) / a->blk_units;
    if (idx >= a->blks_per_region) return false;
    *region = static_cast<uint32_t>(r);
    *k = static_cast<uint32_t>(idx);
    return true;
}

qox_stor_blk* blk_allocator_get(qox_stor_blk_ops* ops, qox_stor_clnt_ctx* ctx, uint64_t id, uint32_t size, int create) {
    qox_stor_blk_allocator* a = alloc_of(ops);
    // The size may be smaller than the allocator's block size, never larger, or the block would
    // run into its neighbour.
    if (QOX_UNLIKELY(size == 0 || size > a->blk_size)) qox_bug("allocator get of %u bytes", size);
    if (create && id == QOX_STOR_BLK_NONE) return alloc_blk(a, ctx, size);
    if (create) {
        // Creation with an explicit id is for blocks below the base, which no bitmap covers. From
        // the base on, the block would be in use while its bit still said free.
        if (QOX_UNLIKELY(id >= a->base)) qox_bug("create of allocator block #%llx", static_cast<unsigned long long>(id));
    } else if (!qox_stor_blk_allocator_owns(a, id)) {
        // Every block this allocator serves lies in one of its regions; an id
        // elsewhere (a descriptor, the superblock, past the file) comes from
        // damaged stored data and is not read.
        return qox_stor_blk_damage_id(ctx, nullptr, id, 0, "block id #%llx outside the allocator's regions",
                                      static_cast<unsigned long long>(id)),
               nullptr;
    }
    return a->under->get(a->under, ctx, id, size, create);
}

void blk_allocator_dirty(qox_stor_blk_ops* ops, qox_stor_blk* b) {
    // A freed block may already belong to someone else, so a late change to it must not reach the
    // layer below.
    if (QOX_UNLIKELY(qox_stor_blk_freed(b))) qox_bug("dirtying freed block #%llx", static_cast<unsigned long long>(b->id));
    qox_stor_blk_allocator* a = alloc_of(ops);
    a->under->dirty(a->under, b);
}

void blk_allocator_release(qox_stor_blk_ops* ops, qox_stor_blk* b) {
    qox_stor_blk_allocator* a = alloc_of(ops);
    a->under->release(a->under, b);
}

void blk_allocator_free(qox_stor_blk_ops* ops, qox_stor_blk* b, qox_stor_clnt_ctx* ctx) {
    qox_stor_blk_allocator* a = alloc_of(ops);
    // The bitmap is updated and the mark set before the block goes to the lower layer, whose free
    // operation is optional.
    blk_allocator_free_blk(a, ctx, b->id);
    b->priv[k_freed_off] = 1;
    if (a->under->free) a->under->free(a->under, b, ctx);
}

}  // namespace

// The checksum field itself counts as four zero bytes, so the result does not depend on what is
// stored there and the same function serves saving and checking.
uint32_t region_crc(const uint8_t* d, uint32_t size) {
    static const uint8_t zero[4] = {0, 0, 0, 0};
    uint32_t crc = qox_crc32(0, d, REGION_CRC_OFF);
    crc = qox_crc32(crc, zero, 4);
    return qox_crc32(crc, d + REGION_CRC_OFF + 4, size - REGION_CRC_OFF - 4);
}

void qox_stor_blk_allocator_init_ex(qox_stor_blk_allocator* a, uint64_t base, uint32_t descr_size,
                                    uint32_t blk_size, uint32_t blks_per_region, qox_stor_blk_ops* under) {
    // A block count of 0 passes this test and is replaced by the default for the descriptor size
    // below. Multiples of 1024 make the bitmap whole 64-bit words, which the scans rely on.
    if (QOX_UNLIKELY(descr_size == 0 || descr_size % QOX_STOR_BLK_UNIT || blk_size == 0 ||
                     blk_size % QOX_STOR_BLK_UNIT || blks_per_region % 1024))
        qox_bug("allocator sizes %u/%u/%u", descr_size, blk_size, blks_per_region);
    memset(static_cast<void*>(a), 0, sizeof(*a));
    if (blks_per_region == 0) blks_per_region = region_default_blocks(descr_size);
    if (QOX_UNLIKELY(blks_per_region == 0 || REGION_BITMAP_OFF + blks_per_region / 8 > descr_size))
        qox_bug("%u blocks do not fit a %u-byte region descriptor", blks_per_region, descr_size);
    a->base = base;
    a->descr_size = descr_size;
    a->blk_size = blk_size;
    a->descr_units = descr_size / QOX_STOR_BLK_UNIT;
    a->blk_units = blk_size / QOX_STOR_BLK_UNIT;
    a->blks_per_region = blks_per_region;
    // The product is formed in 64 bits so that large sizes cannot wrap before the limit check. 8
    // descriptor units and 1024 blocks of 4 units give 4104.
    uint64_t rs = a->descr_units + uint64_t(a->blk_units) * blks_per_region;
    if (QOX_UNLIKELY(rs > k_span)) qox_bug("region of %llu units", static_cast<unsigned long long>(rs));
    a->region_size = static_cast<uint32_t>(rs);
    a->regions = QOX_RB_ROOT;
    a->ops.get = blk_allocator_get;
    a->ops.dirty = blk_allocator_dirty;
    a->ops.release = blk_allocator_release;
    a->ops.free = blk_allocator_free;
    a->under = under;
    qox_stor_clnt_init(&a->sync_ctx);
}

int qox_stor_blk_allocator_init_regions(qox_stor_blk_allocator* a, uint64_t file_size) {
    qox_assert(a->under && a->nregions == 0);
    uint64_t n = file_size / QOX_STOR_BLK_UNIT;
    uint64_t b = a->base & QOX_STOR_BLK_N_MASK;
    // Rounds up, so a region the file holds only in part is loaded too: from unit 1 to 5000 with
    // regions of 4104 units gives 2. A file that ends at or before the base has none, and the
    // first allocation creates one.
    uint64_t count = b < n ? (n - b + a->region_size - 1) / a->region_size : 0;
    if (count * a->region_size > k_span) {
        qox_log(0, "allocator #%llx: a file of %llu bytes holds more regions than it may",
                static_cast<unsigned long long>(a->base), static_cast<unsigned long long>(file_size));
        return -1;
    }
    // On failure the regions loaded so far stay in the tree until fini releases them.
    for (uint64_t i = 0; i < count; i++)
        if (add_region(a, 0) != 0) return -1;
    qox_log(7, "%u regions", a->nregions);
    return 0;
}

void qox_stor_blk_allocator_fini(qox_stor_blk_allocator* a) {
    // Takes the first node afresh each time, since the node lives in the block being released. It
    // must leave the tree before the release.
    while (rb_node* n = rb_first(&a->regions)) {
        qox_stor_blk* r = region_of_node(n);
        rb_delete(n, &a->regions);
        // The cached block may outlive the allocator, so it must not keep pointers to it. A save
        // after this no longer refreshes the checksum.
        r->owner = nullptr;
        r->on_save = nullptr;
        a->under->release(a->under, r);
    }
    a->nregions = 0;
    a->allocated = 0;
    delete pending(a);
    a->pending_frees = nullptr;
}

qox_stor_blk* blk_allocator_alloc_from(qox_stor_blk_allocator* a, qox_stor_blk* r, qox_stor_clnt_ctx* ctx,
                                       uint32_t size) {
    qox_assert(r_nfree(r) > 0);
    uint32_t words = a->blks_per_region / 64;
    for (uint32_t w = 0; w < words; w++) {
        uint64_t word = qox_get_le64(r_word(r, w));
        // Within a word the highest bit goes first: a new region hands out block 63, then 62 down
        // to 0, then 127. With 8 descriptor units and 4 per block, block 63 starts 260 units after
        // the descriptor.
        for (int bit = 63; word && bit >= 0; bit--) {
            uint64_t mask = uint64_t(1) << bit;
            if (!(word & mask)) continue;
            // Clears the bit in the local copy only, which ends the loop once the candidates are
            // used up. The descriptor stays unchanged until a block has been obtained.
            word &= ~mask;
            uint64_t k = uint64_t(w) * 64 + bit;
            uint64_t id = r->id + a->descr_units + k * a->blk_units;
            // If a crash came before the freeing commit was durable, the block would still be in
            // use afterwards, so its contents must not be overwritten yet.
            if (free_pending(a, id)) continue;
            qox_stor_blk* b = a->under->get(a->under, ctx, id, size, 1);
            if (!b) {
                if (QOX_UNLIKELY(ctx->status != QOX_STOR_FAILED || ctx->error != QOX_ERR_TRY_LATER))
                    qox_bug("allocating #%llx: status %d error %d", static_cast<unsigned long long>(id), ctx->status,
                            ctx->error);
                continue;   // still in use in the cache: try the next free block
            }
            qox_log(7, "#%llx", static_cast<unsigned long long>(id));
            qox_stor_clnt_dirty_blk(ctx, r, a->under);
            // Reads the word again from the descriptor: the local copy has also lost the bits of
            // skipped blocks, and storing it would mark those as used.
            qox_put_le64(r_word(r, w), qox_get_le64(r_word(r, w)) & ~mask);
            r_set_nfree(r, r_nfree(r) - 1);
            a->allocated++;
            return b;
        }
    }
    return nullptr;
}

// Returns the descriptor's sequence number for this change, or 0 when the free is refused. A
// refusal is reported as damage and changes neither the bitmap nor the counts.
uint64_t blk_allocator_free_blk(qox_stor_blk_allocator* a, qox_stor_clnt_ctx* ctx, uint64_t id) {
    uint32_t ri, k;
    qox_stor_blk* r = nullptr;
    if (locate(a, id, &ri, &k)) r = find_region(a, a->base + uint64_t(ri) * a->region_size);
    if (!r) {
        qox_stor_blk_damage_id(nullptr, nullptr, id, 0, "freeing #%llx outside the allocator's regions",
                               static_cast<unsigned long long>(id));
        return 0;
    }
    qox_log(7, "#%llx", static_cast<unsigned long long>(id));
    uint8_t* wp = r_word(r, k / 64);
    uint64_t mask = uint64_t(1) << (k % 64);
    // Besides a double free, this catches counts that disagree with the bitmap, before the free
    // count could pass the region's size or the total could wrap below zero.
    if ((qox_get_le64(wp) & mask) || r_nfree(r) >= r_nblks(r) || a->allocated == 0) {
        qox_stor_blk_damage(nullptr, r, REGION_BITMAP_OFF + 8 * (k / 64), "freeing #%llx, which is free already",
                            static_cast<unsigned long long>(id));
        return 0;
    }
    // Comes before the change, and before the descriptor's number is read for the context and the
    // pending map below.
    a->under->dirty(a->under, r);
    qox_put_le64(wp, qox_get_le64(wp) | mask);
    r_set_nfree(r, r_nfree(r) + 1);
    a->allocated--;
    qox_stor_clnt_data_dirty(ctx, r->sn);
    if (pending_map* p = pending(a)) {
        // Forget frees that became durable now and then, so the map holds
        // about what the commits in flight freed.
        if (p->size() >= 4096) std::erase_if(*p, [&](const auto& e) { return e.second <= *a->durable_sn; });
        (*p)[id] = r->sn;
    }
    return r->sn;
}

// Withholds a block from allocation until it is unheld: the largest number stays above the durable
// one, so neither the lookup nor the sweep drops it. Needs deferred reuse to be on. A later free
// of the same id replaces the hold with that free's number.
void qox_stor_blk_allocator_hold(qox_stor_blk_allocator* a, uint64_t id) {
    qox_assert(a->pending_frees);
    (*pending(a))[id] = UINT64_MAX;
}

void qox_stor_blk_allocator_unhold(qox_stor_blk_allocator* a, uint64_t id) {
    if (pending_map* p = pending(a)) p->erase(id);
}

// The pointer is kept and read at each check, so the counter must outlive its use here. May be
// called once between initialisation and fini.
void qox_stor_blk_allocator_defer_reuse(qox_stor_blk_allocator* a, const uint64_t* durable_sn) {
    qox_assert(durable_sn && !a->pending_frees);
    a->durable_sn = durable_sn;
    a->pending_frees = new pending_map();
}

// Reports straight from the bitmap, so blocks still waiting for a durable commit are included. The
// callback gets an id in units but a length in blocks, and a run never crosses into the next
// region because a descriptor lies between.
void qox_stor_blk_allocator_free_runs(const qox_stor_blk_allocator* a, void (*fn)(void* arg, uint64_t id, uint64_t n),
                                      void* arg) {
    for (rb_node* n = rb_first(&a->regions); n; n = rb_next(n)) {
        qox_stor_blk* r = region_of_node(n);
        const uint64_t first = r->id + a->descr_units;
        uint64_t start = 0, len = 0;   // the run being gathered, in blocks
        for (uint32_t w = 0; w < a->blks_per_region / 64; w++) {
            const uint64_t word = qox_get_le64(r_word(r, w));
            if (word == ~uint64_t(0)) {   // 64 free blocks
                if (len == 0) start = uint64_t(w) * 64;
                len += 64;
                continue;
            }
            // A fully used word can be skipped only when no run is open; otherwise its first bit
            // has to close the run. If blocks 62 to 127 are free and word 2 is all used, bit 0 of
            // word 2 reports start 62, length 66.
            if (word == 0 && len == 0) continue;
            for (uint32_t bit = 0; bit < 64; bit++) {
                const uint64_t k = uint64_t(w) * 64 + bit;
                if (word & (uint64_t(1) << bit)) {
                    if (len == 0) start = k;
                    len++;
                } else if (len) {
                    fn(arg, first + start * a->blk_units, len);
                    len = 0;
                }
            }
        }
        // Closes a run that reaches the last block of the region.
        if (len) fn(arg, first + start * a->blk_units, len);
    }
}

// Looks at position only, so free and used blocks both count as owned; descriptors do not.
bool qox_stor_blk_allocator_owns(const qox_stor_blk_allocator* a, uint64_t id) {
    uint32_t r, k;
    return locate(a, id, &r, &k);
}

// Recognises an allocator by its get function, which makes the conversion valid; null or any other
// set of operations gives null.
qox_stor_blk_allocator* qox_stor_blk_allocator_of(qox_stor_blk_ops* ops) {
    return ops && ops->get == blk_allocator_get ? alloc_of(ops) : nullptr;
}

bool qox_stor_blk_freed(const qox_stor_blk* blk) { return blk->priv[k_freed_off] != 0; }
