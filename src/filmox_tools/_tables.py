"""Published optical constants kept as small tables: (wavelength or photon energy, n, k) rows.

The film tables are subsets of the published n, k curves: rows were kept where linear
interpolation between them stays within the stated error of the full curve (as distributed in
the refractiveindex.info database, CC0), so every row is a published value. An absorption
index below 1e-12 (far below anything a film of any thickness shows) is kept as 0.

Two film tables stop short of 2.5 um; `continued` carries them on with the dispersion of a
film measured into the infrared (see the comments at the tables).
"""

from __future__ import annotations

from typing import Sequence, Tuple

Row = Tuple[float, float, float]


def continued(rows: Sequence[Row], tail: Sequence[Row]) -> tuple[Row, ...]:
    """`rows`, then the rows of `tail` beyond the last wavelength of `rows` (both in nm).

    The refractive index n of the tail is shifted by one constant, so that the tail, linearly
    interpolated, meets the last row of `rows`: the joined curve has no step in n, and beyond
    the join it changes with wavelength exactly as the tail does. The k of the tail is kept as
    published. `tail` must hold rows on both sides of the join.
    """
    join, n_join, _ = rows[-1]
    below = [row for row in tail if row[0] <= join]
    above = [row for row in tail if row[0] > join]
    if not below or not above:
        raise ValueError(f"the tail must have rows on both sides of the join at {join} nm")
    (wl0, n0, _), (wl1, n1, _) = below[-1], above[0]
    shift = n_join - (n0 + (n1 - n0) * (join - wl0) / (wl1 - wl0))
    return (*rows, *((wl, n + shift, k) for wl, n, k in above))


# P. B. Johnson and R. W. Christy, "Optical constants of the noble metals", Phys. Rev. B 6,
# 4370-4379 (1972), Table I: photon energy (eV), n, k of evaporated films at room temperature.
# The rows from 1.14 to 4.24 eV (1087.6 to 292.4 nm), as distributed by refractiveindex.info.
SILVER_JOHNSON_CHRISTY_1972 = (
    (4.24, 1.39, 1.161),
    (4.12, 1.34, 0.964),
    (3.99, 1.13, 0.616),
    (3.87, 0.81, 0.392),
    (3.74, 0.17, 0.829),
    (3.62, 0.14, 1.142),
    (3.50, 0.10, 1.419),
    (3.37, 0.07, 1.657),
    (3.25, 0.05, 1.864),
    (3.12, 0.05, 2.070),
    (3.00, 0.05, 2.275),
    (2.88, 0.04, 2.462),
    (2.75, 0.04, 2.657),
    (2.63, 0.05, 2.869),
    (2.50, 0.05, 3.093),
    (2.38, 0.05, 3.324),
    (2.26, 0.06, 3.586),
    (2.13, 0.05, 3.858),
    (2.01, 0.06, 4.152),
    (1.88, 0.05, 4.483),
    (1.76, 0.04, 4.838),
    (1.64, 0.03, 5.242),
    (1.51, 0.04, 5.727),
    (1.39, 0.04, 6.312),
    (1.26, 0.04, 6.992),
    (1.14, 0.04, 7.795),
)
GOLD_JOHNSON_CHRISTY_1972 = (
    (4.24, 1.49, 1.878),
    (4.12, 1.53, 1.889),
    (3.99, 1.53, 1.893),
    (3.87, 1.54, 1.898),
    (3.74, 1.48, 1.883),
    (3.62, 1.48, 1.871),
    (3.50, 1.50, 1.866),
    (3.37, 1.48, 1.895),
    (3.25, 1.46, 1.933),
    (3.12, 1.47, 1.952),
    (3.00, 1.46, 1.958),
    (2.88, 1.45, 1.948),
    (2.75, 1.38, 1.914),
    (2.63, 1.31, 1.849),
    (2.50, 1.04, 1.833),
    (2.38, 0.62, 2.081),
    (2.26, 0.43, 2.455),
    (2.13, 0.29, 2.863),
    (2.01, 0.21, 3.272),
    (1.88, 0.14, 3.697),
    (1.76, 0.13, 4.103),
    (1.64, 0.14, 4.542),
    (1.51, 0.16, 5.083),
    (1.39, 0.17, 5.663),
    (1.26, 0.22, 6.350),
    (1.14, 0.27, 7.150),
)

# Film tables: wavelength (nm), n, k.
#
# TIO2_SIEFKE_2016: T. Siefke et al., "Materials pushing the application limits of wire grid
# polarizers further into the deep ultraviolet spectral range", Adv. Opt. Mater. 4, 1780-1786
# (2016): a 350 nm TiO2 film grown by atomic layer deposition, ellipsometry and photometry from
# the vacuum UV to the far infrared fitted with a universal dispersion model. 65 of 370 rows
# from 298 to 2511 nm; linear interpolation between them is within 5e-4 of the full curve in n
# and k. (The published k is below 1e-70 from 737 nm on: 0 here.)
#
# TA2O5_GAO_2012: L. Gao, F. Lemarchand and M. Lequime, "Exploitation of multiple incidences
# spectrometric measurements for thin film reverse engineering", Opt. Express 20, 15734-15751
# (2012): a 400 nm Ta2O5 film by ion-assisted electron-beam deposition on BK7. 29 of 726 rows
# from 350 to 1800 nm (the end of the published curve), interpolation within 2e-4.
#
# TA2O5_FRANTA_2015: D. Franta, D. Necas, I. Ohlidal and A. Giglia, "Dispersion model for
# optical thin films applicable in wide spectral range", Proc. SPIE 9628, 96281U (2015): a
# 208 nm amorphous Ta2O5 film by electron-beam evaporation on silicon, ellipsometry and
# photometry into the infrared. Its n is 0.046 below Gao's film, so it is used only through
# `continued`, for the change of n beyond 1800 nm (rows from 1788 to 2525 nm, within 2e-4).
#
# SIO2_GAO_2013: L. Gao, F. Lemarchand and M. Lequime, "Refractive index determination of SiO2
# layer in the UV/Vis/NIR range: spectrophotometric reverse engineering on single and bi-layer
# designs", J. Eur. Opt. Soc. Rapid Publ. 8, 13010 (2013): a 300 nm SiO2 film by ion-assisted
# electron-beam deposition on fused silica. 12 of 476 rows from 300 to 1250 nm (the end of the
# published curve), interpolation within 2e-4.
#
# SIO2_FRANTA_2016: D. Franta, D. Necas, I. Ohlidal and A. Giglia, "Optical characterization of
# SiO2 thin films using universal dispersion model over wide spectral range", Proc. SPIE 9890,
# 989014 (2016): an 802 nm dense amorphous SiO2 film by electron-beam evaporation on silicon at
# 300 C, ellipsometry and photometry into the infrared. Its n is 0.0089 below Gao's film; used
# through `continued` beyond 1250 nm (rows from 1249 to 2503 nm, within 2e-4).
#
# Why the infrared films set the slope: the near-infrared dispersion of an oxide comes mostly
# from its lattice absorption bands beyond 8 um, which the Franta and Siefke fits include.
TIO2_SIEFKE_2016 = (
    (298.43, 3.317835, 0.9275),
    (300.15, 3.326264, 0.8884),
    (301.88, 3.333071, 0.8498),
    (303.62, 3.338450, 0.8117),
    (305.38, 3.342556, 0.774),
    (307.14, 3.345495, 0.7365),
    (308.91, 3.347308, 0.6993),
    (310.70, 3.347971, 0.6621),
    (312.49, 3.347397, 0.6248),
    (314.29, 3.345449, 0.5875),
    (316.11, 3.341956, 0.5501),
    (317.93, 3.336737, 0.5127),
    (319.77, 3.329629, 0.4755),
    (321.62, 3.320508, 0.4386),
    (323.47, 3.309313, 0.4024),
    (325.34, 3.296050, 0.3672),
    (327.22, 3.280800, 0.3332),
    (329.11, 3.263711, 0.3006),
    (331.01, 3.244983, 0.2698),
    (332.92, 3.224855, 0.2408),
    (334.84, 3.203584, 0.2139),
    (336.77, 3.181432, 0.1889),
    (338.72, 3.158652, 0.166),
    (340.67, 3.135478, 0.1452),
    (342.64, 3.112122, 0.1262),
    (344.62, 3.088766, 0.1092),
    (346.61, 3.065566, 0.09389),
    (348.61, 3.042653, 0.08025),
    (350.62, 3.020130, 0.06815),
    (352.64, 2.998084, 0.05747),
    (354.68, 2.976582, 0.04811),
    (356.73, 2.955675, 0.03996),
    (358.79, 2.935406, 0.03292),
    (362.94, 2.896908, 0.02183),
    (367.14, 2.861332, 0.01419),
    (371.40, 2.829000, 0.009245),
    (375.70, 2.799812, 0.006047),
    (380.05, 2.773412, 0.003973),
    (384.45, 2.749428, 0.002622),
    (388.90, 2.727527, 0.001738),
    (395.67, 2.697965, 0.0009456),
    (402.57, 2.671679, 0.0005198),
    (409.58, 2.648080, 0.0002886),
    (416.71, 2.626721, 0.0001619),
    (426.42, 2.601142, 7.6e-05),
    (436.35, 2.578321, 3.64e-05),
    (449.09, 2.552983, 1.48e-05),
    (462.21, 2.530575, 6.19e-06),
    (478.45, 2.506860, 2.25e-06),
    (495.26, 2.486010, 8.47e-07),
    (515.63, 2.464667, 2.83e-07),
    (536.83, 2.445985, 9.91e-08),
    (562.13, 2.427327, 3.15e-08),
    (592.02, 2.409168, 9.21e-09),
    (627.10, 2.391862, 2.49e-09),
    (668.09, 2.375655, 5.93e-10),
    (715.87, 2.360696, 6.96e-11),
    (775.95, 2.346095, 0.0),
    (845.93, 2.333123, 0.0),
    (938.29, 2.320342, 0.0),
    (1052.78, 2.308776, 0.0),
    (1208.75, 2.297435, 0.0),
    (1436.60, 2.285610, 0.0),
    (1840.08, 2.270178, 0.0),
    (2510.94, 2.247361, 0.0),
)
TA2O5_GAO_2012 = (
    (350.00, 2.317048, 0.000655),
    (358.00, 2.302962, 0.000585),
    (366.00, 2.290169, 0.000523),
    (376.00, 2.275751, 0.000456),
    (386.00, 2.262840, 0.000397),
    (396.00, 2.251222, 0.000346),
    (408.00, 2.238741, 0.000292),
    (420.00, 2.227622, 0.000247),
    (434.00, 2.216108, 0.000201),
    (450.00, 2.204562, 0.000158),
    (466.00, 2.194451, 0.000123),
    (484.00, 2.184497, 9e-05),
    (504.00, 2.174897, 6.2e-05),
    (526.00, 2.165788, 3.9e-05),
    (552.00, 2.156609, 1.9e-05),
    (580.00, 2.148258, 7e-06),
    (612.00, 2.140253, 0.0),
    (650.00, 2.132408, 0.0),
    (694.00, 2.125038, 0.0),
    (744.00, 2.118327, 0.0),
    (804.00, 2.111980, 0.0),
    (876.00, 2.106116, 0.0),
    (962.00, 2.100845, 0.0),
    (1068.00, 2.096083, 0.0),
    (1202.00, 2.091825, 0.0),
    (1210.00, 2.091616, 0.0),
    (1380.00, 2.088014, 0.0),
    (1620.00, 2.084760, 0.0),
    (1800.00, 2.083136, 0.0),
)
TA2O5_FRANTA_2015 = (
    (1787.89, 2.037560, 0.0),
    (1808.59, 2.037045, 0.0),
    (2250.82, 2.025624, 2.16e-07),
    (2496.55, 2.018125, 5.22e-05),
    (2525.46, 2.017111, 8.27e-05),
)
SIO2_GAO_2013 = (
    (300.00, 1.507046, 0.000483),
    (326.00, 1.500945, 0.000253),
    (356.00, 1.495534, 9.1e-05),
    (394.00, 1.490396, 5e-06),
    (442.00, 1.485659, 0.0),
    (502.00, 1.481498, 0.0),
    (580.00, 1.477881, 0.0),
    (688.00, 1.474746, 0.0),
    (844.00, 1.472157, 0.0),
    (1092.00, 1.470089, 0.0),
    (1210.00, 1.469519, 0.0),
    (1250.00, 1.469362, 0.0),
)
SIO2_FRANTA_2016 = (
    (1248.53, 1.460439, 1.12e-07),
    (1251.41, 1.460406, 1.11e-07),
    (1872.41, 1.452992, 3.33e-08),
    (2303.56, 1.446527, 2.89e-06),
    (2502.65, 1.442961, 4.96e-05),
)

# SILICON_GREEN_2008: M. A. Green, "Self-consistent optical parameters of intrinsic silicon at
# 300 K including temperature coefficients", Sol. Energy Mater. Sol. Cells 92, 1305-1310 (2008):
# crystalline silicon, data sets combined under the Kramers-Kronig relations; k is the
# band-to-band absorption. Every row, 250 to 1450 nm in 10 nm steps (the table's own spacing:
# the direct-gap peaks near 290 and 370 nm are narrower than a subset would follow).
SILICON_GREEN_2008 = (
    (250.0, 1.6650, 3.665),
    (260.0, 1.7570, 4.084),
    (270.0, 2.0680, 4.68),
    (280.0, 2.9590, 5.287),
    (290.0, 4.3560, 5.286),
    (300.0, 4.9760, 4.234),
    (310.0, 5.1210, 3.598),
    (320.0, 5.1120, 3.303),
    (330.0, 5.1950, 3.1),
    (340.0, 5.3010, 2.977),
    (350.0, 5.4940, 2.938),
    (360.0, 6.0260, 2.966),
    (370.0, 6.8910, 2.171),
    (380.0, 6.6160, 0.946),
    (390.0, 6.0390, 0.445),
    (400.0, 5.6130, 0.296),
    (410.0, 5.3300, 0.227),
    (420.0, 5.1190, 0.176),
    (430.0, 4.9490, 0.138),
    (440.0, 4.8120, 0.107),
    (450.0, 4.6910, 0.086302),
    (460.0, 4.5870, 0.071381),
    (470.0, 4.4970, 0.062086),
    (480.0, 4.4190, 0.055004),
    (490.0, 4.3500, 0.049131),
    (500.0, 4.2940, 0.044165),
    (510.0, 4.2410, 0.039367),
    (520.0, 4.1930, 0.036415),
    (530.0, 4.1510, 0.033108),
    (540.0, 4.1120, 0.030295),
    (550.0, 4.0770, 0.027968),
    (560.0, 4.0450, 0.025758),
    (570.0, 4.0150, 0.024131),
    (580.0, 3.9880, 0.022524),
    (590.0, 3.9630, 0.021081),
    (600.0, 3.9400, 0.019934),
    (610.0, 3.9180, 0.018446),
    (620.0, 3.8980, 0.017367),
    (630.0, 3.8790, 0.016444),
    (640.0, 3.8610, 0.015432),
    (650.0, 3.8440, 0.014431),
    (660.0, 3.8280, 0.013498),
    (670.0, 3.8130, 0.012743),
    (680.0, 3.7980, 0.011905),
    (690.0, 3.7840, 0.011201),
    (700.0, 3.7720, 0.010528),
    (710.0, 3.7590, 0.010057),
    (720.0, 3.7480, 0.0096257),
    (730.0, 3.7370, 0.0089461),
    (740.0, 3.7270, 0.008362),
    (750.0, 3.7170, 0.0078185),
    (760.0, 3.7080, 0.007197),
    (770.0, 3.6990, 0.0067402),
    (780.0, 3.6910, 0.0063933),
    (790.0, 3.6830, 0.005834),
    (800.0, 3.6750, 0.0054113),
    (810.0, 3.6680, 0.0049955),
    (820.0, 3.6610, 0.0046134),
    (830.0, 3.6540, 0.0042734),
    (840.0, 3.6470, 0.0039439),
    (850.0, 3.6410, 0.003612),
    (860.0, 3.6350, 0.0032781),
    (870.0, 3.6300, 0.0029839),
    (880.0, 3.6240, 0.0026821),
    (890.0, 3.6190, 0.0024293),
    (900.0, 3.6140, 0.0021701),
    (910.0, 3.6090, 0.0019625),
    (920.0, 3.6040, 0.0017571),
    (930.0, 3.6000, 0.0015467),
    (940.0, 3.5950, 0.0013689),
    (950.0, 3.5910, 0.0011793),
    (960.0, 3.5870, 0.0010237),
    (970.0, 3.5830, 0.00087225),
    (980.0, 3.5790, 0.00074866),
    (990.0, 3.5750, 0.00062238),
    (1000.0, 3.5720, 0.0005093),
    (1010.0, 3.5680, 0.00041071),
    (1020.0, 3.5650, 0.00032386),
    (1030.0, 3.5620, 0.00024753),
    (1040.0, 3.5590, 0.00018704),
    (1050.0, 3.5560, 0.0001362),
    (1060.0, 3.5530, 9.3631e-5),
    (1070.0, 3.5500, 6.8118e-5),
    (1080.0, 3.5470, 5.3285e-5),
    (1090.0, 3.5450, 4.0768e-5),
    (1100.0, 3.5420, 3.0637e-5),
    (1110.0, 3.5400, 2.3849e-5),
    (1120.0, 3.5370, 1.7825e-5),
    (1130.0, 3.5350, 1.3488e-5),
    (1140.0, 3.5320, 9.0718e-6),
    (1150.0, 3.5300, 6.223e-6),
    (1160.0, 3.5280, 3.877e-6),
    (1170.0, 3.5260, 2.0483e-6),
    (1180.0, 3.5240, 6.1036e-7),
    (1190.0, 3.5220, 3.4091e-7),
    (1200.0, 3.5200, 2.1008e-7),
    (1210.0, 3.5180, 1.2518e-7),
    (1220.0, 3.5170, 7.9609e-8),
    (1230.0, 3.5150, 4.6004e-8),
    (1240.0, 3.5130, 2.3682e-8),
    (1250.0, 3.5110, 9.9472e-9),
    (1260.0, 3.5090, 3.6096e-9),
    (1270.0, 3.5080, 2.0213e-9),
    (1280.0, 3.5060, 1.2223e-9),
    (1290.0, 3.5050, 7.2885e-10),
    (1300.0, 3.5030, 4.6553e-10),
    (1310.0, 3.5020, 2.8147e-10),
    (1320.0, 3.5000, 1.6807e-10),
    (1330.0, 3.4990, 8.467e-11),
    (1340.0, 3.4970, 3.7322e-11),
    (1350.0, 3.4960, 1.8263e-11),
    (1360.0, 3.4950, 1.0281e-11),
    (1370.0, 3.4940, 6.5413e-12),
    (1380.0, 3.4920, 4.173e-12),
    (1390.0, 3.4910, 2.5441e-12),
    (1400.0, 3.4900, 1.5597e-12),
    (1410.0, 3.4890, 0.0),
    (1420.0, 3.4880, 0.0),
    (1430.0, 3.4870, 0.0),
    (1440.0, 3.4860, 0.0),
    (1450.0, 3.4850, 0.0),
)
