#include "relay/app/device_password.h"

#include <gtest/gtest.h>

// The ciphertexts of the first three are the well-known RC4 test vectors.
TEST(DevicePassword, IsTheBase64OfTheUidEncipheredWithTheSerialNumber) {
    struct Case {
        const char* uid;
        const char* sn;
        const char* password;
    } cases[] = {
        {"Plaintext", "Key", "u/MW6NlArwrT"},  // bb f3 16 e8 d9 40 af 0a d3
        {"pedia", "Wiki", "ECG/BCA="},         // 10 21 bf 04 20
        {"Attack at dawn", "Secret", "RaAfZF/DWzg1UlRLm/U="},
        {"u", "SIMCAM0001", "mw=="},
        {"ab", "QVB0001", "fvc="},
        {"user12345678901", "JRBW21-000000000000000000000000", "XE1sqNJqQfDlaBeKt4IZ"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(deriveDevicePassword(c.uid, c.sn), c.password) << c.uid << " / " << c.sn;
    }
}

TEST(DevicePassword, IsEmptyForAnEmptyUidOrSerialNumber) {
    EXPECT_EQ(deriveDevicePassword("", "SIMCAM0001"), "");
    EXPECT_EQ(deriveDevicePassword("user", ""), "");
}
