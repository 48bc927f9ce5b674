// The curated GIF table of the composer's picker: category to entries of a
// title and the address of an animated GIF on the outside GIF service. An
// entry whose picture no longer loads removes itself from the grid.
const g = (id) => `https://media.giphy.com/media/${id}/giphy.gif`;

export const GIF_CATEGORIES = [
  ['trending', '🔥 Trending'],
  ['laugh', '😂 Laugh'],
  ['dance', '💃 Dance'],
  ['applause', '👏 Applause'],
  ['anime', '✨ Anime'],
  ['cat', '🐱 Cat'],
  ['shock', '🤯 Shock'],
  ['party', '🎉 Party'],
  ['gaming', '🎮 Gaming'],
  ['sad', '😭 Sad'],
];

export const GIF_TABLE = {
  trending: [
    { title: 'Mind Blown', url: g('xT0xeJpnrWC4XWblEk') },
    { title: 'Thumbs Up', url: g('111ebonMs90YLu') },
    { title: 'Excited', url: g('5GoVLqeAOo6PK') },
    { title: 'Nodding', url: g('3o7abKhOpu0NwenH3O') },
    { title: 'Wow', url: g('l0MYt5jPR6QX5pnqM') },
    { title: 'Hello There', url: g('xT9IgG50Fb7Mi0prBC') },
  ],
  laugh: [
    { title: 'Laughing Hard', url: g('10JhviFuU2gWD6') },
    { title: 'Giggle', url: g('ZqlvCTNHpqrio') },
    { title: 'LOL', url: g('3oEjHAUOqG3lSS0f1C') },
    { title: 'Cry Laughing', url: g('ToMjGpx9F5ktZw8qPUQ') },
    { title: 'Chuckle', url: g('3o6Zt481isNVuQI1l6') },
  ],
  dance: [
    { title: 'Happy Dance', url: g('l0MYJnJQ4EiYLxvQ4') },
    { title: 'Dance Party', url: g('3o7TKSjRrfIPjeiVyM') },
    { title: 'Groove', url: g('26u4cqiYI30juCOGY') },
    { title: 'Victory Dance', url: g('l3q2XhfQ8oCkm1Ts4') },
    { title: 'Moonwalk', url: g('3o6fJ1BM7R2EBRDnxK') },
  ],
  applause: [
    { title: 'Slow Clap', url: g('7rj2ZgttvgomY') },
    { title: 'Standing Ovation', url: g('l4JyOCNEfXvVYEqB2') },
    { title: 'Clapping', url: g('fnK0jeA8vIh2QLq3IZ') },
    { title: 'Bravo', url: g('3o7qDEq2bMbcbPRQ2c') },
  ],
  anime: [
    { title: 'Anime Happy', url: g('ICOgUNjpvO0PC') },
    { title: 'Anime Wow', url: g('13CoXDiaCcCoyk') },
    { title: 'Anime Blush', url: g('ulWUgCk4F1GGA') },
  ],
  cat: [
    { title: 'Typing Cat', url: g('JIX9t2j0ZTN9S') },
    { title: 'Cat Stare', url: g('mlvseq9yvZhba') },
    { title: 'Cat Vibing', url: g('GeimqsH0TLDt4tScGw') },
    { title: 'Surprised Cat', url: g('v6aOjy0Qo1fIA') },
  ],
  shock: [
    { title: 'Shocked', url: g('l3q2K5jinAlChoCLS') },
    { title: 'Jaw Drop', url: g('3o72F8t9TDi2xVnxOE') },
  ],
  party: [
    { title: 'Celebrate', url: g('g9582DNuQppxC') },
    { title: 'Confetti', url: g('26tOZ42Mg6pbTUPHW') },
    { title: 'Party Time', url: g('l2JJKs3I69qfaQleE') },
  ],
  gaming: [
    { title: 'Game Over', url: g('3ohhwF34cGDoFFhRfy') },
    { title: 'GG', url: g('l41lFw057lAJQMwg0') },
    { title: 'Rage Quit', url: g('11tTNkNy1SdXGg') },
    { title: 'Level Up', url: g('3o7btNhMBytxAM6YBa') },
  ],
  sad: [
    { title: 'Crying', url: g('d2lcHJTG5Tscg') },
    { title: 'Sad Rain', url: g('OPU6wzx8JrHna') },
    { title: 'Tears', url: g('ISOckXUybVfQ4') },
  ],
};
