"""The demo host's animated pattern, as the GStreamer tests expect it: four quadrants and a white
bar of width / 16 columns somewhere (it moves from frame to frame)."""

import numpy

# BGRA: top left, top right, bottom left, bottom right.
QUADRANTS = [(0x00, 0x40, 0xFF, 0xFF), (0x60, 0xC0, 0x00, 0xFF), (0xFF, 0x60, 0x20, 0xFF), (0x20, 0xF0, 0xF0, 0xFF)]
WHITE = (0xFF, 0xFF, 0xFF, 0xFF)


def expected(height, width, bar_left, channels=4):
    image = numpy.empty((height, width, 4), dtype=numpy.uint8)
    image[: height // 2, : width // 2] = QUADRANTS[0]
    image[: height // 2, width // 2:] = QUADRANTS[1]
    image[height // 2:, : width // 2] = QUADRANTS[2]
    image[height // 2:, width // 2:] = QUADRANTS[3]
    image[:, bar_left: bar_left + width // 16] = WHITE
    return image[:, :, :channels]


def mismatch(pixels):
    """None when `pixels` (BGRA or BGR, height x width) is exactly a frame of the pattern, else why not."""
    height, width, channels = pixels.shape
    white_columns = numpy.flatnonzero((pixels == WHITE[:channels]).all(axis=(0, 2)))
    # The bar's left edge row by row: two positions mean a frame that mixes two publications.
    white = (pixels == WHITE[:channels]).all(axis=2)
    lefts = sorted({int(numpy.argmax(row)) for row in white if row.any()})
    if len(lefts) > 1:
        return f"torn: the bar starts at columns {lefts} in different rows"
    if len(white_columns) != width // 16:
        return f"{len(white_columns)} white columns, not {width // 16}"
    if not numpy.array_equal(pixels, expected(height, width, int(white_columns[0]), channels)):
        return "pixels differ from the pattern"
    return None
